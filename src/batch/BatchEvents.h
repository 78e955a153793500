#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "app/DialogModelObserver.h"
#include "record/AttemptRecord.h"

namespace mirelo {

// The JSON-lines report of a batch or an update: one object per event, each with the schema
// version, the event's kind under "event" and a UTC time stamp; unit events carry the unit's
// address. As a view of the dialog model it turns each status-log line into a unit_log event
// of the unit in progress.
class BatchEvents : public DialogModelObserver {
public:
    static constexpr int kSchemaVersion = 1;

    BatchEvents(std::ostream& out, std::function<std::string()> utcNow)
        : m_out(out), m_utcNow(std::move(utcNow)) {}

    void Emit(const std::string& kind, nlohmann::json fields = nlohmann::json::object());
    // Writes `event` as it is, as one line (invalid UTF-8 replaced).
    void Write(const nlohmann::json& event);
    // The unit whose events follow (its address); empty between units.
    void SetUnit(const std::string& address) { m_unit = address; }
    // unit_progress, only when the unit's percent changed.
    void Progress(int percent);
    // unit_ended of the attempt `row` completed; `withAdapter`: naming the row's adapter, as a
    // batch of several adapters names it in every unit event.
    void UnitEnded(const AttemptRecord& row, bool withAdapter = false);

    void OnLogAppended(std::string_view text) override;

private:
    std::ostream& m_out;
    std::function<std::string()> m_utcNow;
    std::string m_unit;
    std::string m_partial;
    int m_percent = -1;
};

}  // namespace mirelo
