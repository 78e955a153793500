/*
 * Writes the batch's report as JSON lines. Emit stamps the schema version, the kind and the time
 * onto the caller's fields, adds the current unit's address to any "unit_" event that has none,
 * and hands the object to Write, which prints it on one line and flushes. Progress drops repeated
 * percents, and unit_started clears the remembered one. OnLogAppended collects log text into whole
 * lines and sends each one as unit_log, but only while a unit is set.
 */
#include "batch/BatchEvents.h"

namespace mirelo {

void BatchEvents::Emit(const std::string& kind, nlohmann::json fields) {
    fields["schema"] = kSchemaVersion;
    fields["event"] = kind;
    fields["time"] = m_utcNow();
    // rfind at position 0 tests for a prefix. An address the caller put in already wins over
    // m_unit.
    if (!m_unit.empty() && kind.rfind("unit_", 0) == 0 && !fields.contains("address")) {
        fields["address"] = m_unit;
    }
    // Clearing the percent makes the next unit's first Progress always go out, even when it equals
    // the last percent of the unit before.
    if (kind == "unit_started") m_percent = -1;
    Write(fields);
}

void BatchEvents::Write(const nlohmann::json& event) {
    // An indent of -1 gives one line with no line breaks. "replace" puts in substitutes for
    // invalid UTF-8 instead of throwing.
    m_out << event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n"
          << std::flush;
}

void BatchEvents::Progress(int percent) {
    if (percent == m_percent) return;
    m_percent = percent;
    Emit("unit_progress", {{"percent", percent}});
}

void BatchEvents::UnitEnded(const AttemptRecord& row, bool withAdapter) {
    nlohmann::json fields{
        {"address", row.address},         {"name", row.name},      {"outcome", row.outcome},
        {"verified", row.verified},       {"reason", row.reason},  {"phase", row.phase},
        {"method", row.method},           {"bytes", row.bytes},    {"seconds", row.seconds},
        {"bytes_per_s", row.bytes_per_s}, {"attempt", row.attempt}};
    if (withAdapter) fields["adapter"] = row.adapter;
    Emit("unit_ended", std::move(fields));
}

void BatchEvents::OnLogAppended(std::string_view text) {
    m_partial += text;
    // Each pass cuts one complete line off the front. Text after the last newline waits for the
    // next call.
    for (size_t end; (end = m_partial.find('\n')) != std::string::npos;) {
        std::string line = m_partial.substr(0, end);
        m_partial.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Empty lines and lines that come between units are consumed without an event.
        if (!line.empty() && !m_unit.empty()) Emit("unit_log", {{"line", line}});
    }
}

}  // namespace mirelo
