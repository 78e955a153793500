/*
 * Writes time-stamped lines to a log file that stays closed until a folder is given.
 * OpenAutomationLog names the file from the wall clock and opens it once. WriteAutomationLog
 * stamps and flushes each line, and does nothing before the file is open.
 */
#include "automation/AutomationLog.h"

#include <cerrno>
#include <cstdio>

#include "core/TextFormat.h"

namespace mirelo {

CAutomationLog::CAutomationLog(WallClock& clock) : m_clock(clock) {}

CAutomationLog::~CAutomationLog() {
    if (m_file) std::fclose(m_file);
}

int CAutomationLog::OpenAutomationLog(const std::string& folder) {
    if (m_file) return 0;
    const LocalTime t = m_clock.Now();
    const std::string name =
        folder +
        Format("%04d-%02d-%02d-%02d%02d%02d-", t.year, t.month, t.day, t.hour, t.minute, t.second) +
        "otau.log";
    m_file = std::fopen(name.c_str(), "a");
    if (m_file) return 0;
    // A failed open that left errno at 0 still answers EIO, so 0 always means the log is open.
    return errno != 0 ? errno : EIO;
}

void CAutomationLog::WriteAutomationLog(const std::string& text) {
    if (!m_file) return;
    const LocalTime t = m_clock.Now();
    const std::string stamp = Format("%02d:%02d:%02d.%03u ", t.hour, t.minute, t.second,
                                     static_cast<unsigned>(t.millisecond));
    // Failed writes are ignored: the log must never stop the automation.
    std::fputs(stamp.c_str(), m_file);
    std::fwrite(text.data(), 1, text.size(), m_file);
    std::fputc('\n', m_file);
    std::fflush(m_file);
}

}  // namespace mirelo
