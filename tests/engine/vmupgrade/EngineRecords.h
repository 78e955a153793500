#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/OtaNotify.h"

namespace mirelo::test {

using Strings = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// What an engine posts on the event bus, as text: log records as "LOG_STATUS <text>" and
// upgrade status events as "EV_UPGRADE_STATUS STATUS_PROGRESS 50". Other events are left out.
inline void CollectEngineRecords(Strings& out, const NotifyRecord& record) {
    if (const auto* log = std::get_if<LogRecord>(&record)) {
        out.push_back(std::string(LogLevelName(log->level)) + " " + log->text);
    } else if (const auto* status =
                   std::get_if<UpgradeStatus>(&std::get<EventRecord>(record).data)) {
        out.push_back(std::string("EV_UPGRADE_STATUS ") + StatusKindName(status->kind) + " " +
                      std::to_string(status->value));
    }
}

}  // namespace mirelo::test
