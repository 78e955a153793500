/*
 * Finds the record pointer inside a report's contents, if there is one, and removes it from the
 * held map.
 */
#include "ble/HeldRecords.h"

#include <type_traits>
#include <variant>

namespace mirelo {

bool HeldRecords::Release(const HostMessageContents& contents) {
    const void* record = std::visit(
        [](auto value) -> const void* {
            if constexpr (std::is_pointer_v<decltype(value)>) {
                return value;
            } else {
                return nullptr;
            }
        },
        contents);
    // When no pointer is found, the answer is true and the map is not touched.
    return record == nullptr || Release(record);
}

}  // namespace mirelo
