#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <utility>

#include "ble/HostReports.h"

namespace mirelo {

// The records a host has handed out with its reports, each kept alive until the receiver
// hands it back.
class HeldRecords {
public:
    // Keeps `record` and answers where it lives until its release.
    template <class R>
    const R* Hold(R record) {
        auto held = std::make_shared<const R>(std::move(record));
        const R* contents = held.get();
        m_held.emplace(contents, std::move(held));
        return contents;
    }
    // Keeps what `held` points to, under the address `key`.
    void Hold(const void* key, std::shared_ptr<const void> held) {
        m_held.emplace(key, std::move(held));
    }

    // Lets go of the record at `key`; false when none was held there.
    bool Release(const void* key) { return m_held.erase(key) != 0; }
    // Lets go of the record of one report's contents; false when the contents name a record
    // that was not held. Plain values and empty contents hold nothing and answer true.
    bool Release(const HostMessageContents& contents);

    size_t Count() const { return m_held.size(); }

private:
    std::map<const void*, std::shared_ptr<const void>> m_held;
};

}  // namespace mirelo
