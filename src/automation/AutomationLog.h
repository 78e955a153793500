#pragma once

#include <cstdio>
#include <string>

#include "core/WallClock.h"

namespace mirelo {

// The automation log: the commands the AT server received and what their handlers did, one
// line each with a millisecond time stamp, in a file of its own. Closed until the first
// successful OpenAutomationLog, open from then on. Used by the server thread only.
class CAutomationLog {
public:
    explicit CAutomationLog(WallClock& clock);
    ~CAutomationLog();
    CAutomationLog(const CAutomationLog&) = delete;
    CAutomationLog& operator=(const CAutomationLog&) = delete;

    // Opens (appends to) `folder` + "YYYY-mm-dd-HHMMSS-otau.log"; no separator is inserted.
    // Answers 0 when the log is open afterwards, else the error number of the failed open.
    // Once open, later calls change nothing.
    int OpenAutomationLog(const std::string& folder);

    // Appends "HH:MM:SS.mmm text" and flushes; nothing while the log is closed. The text is
    // written as it is, never used as a format.
    void WriteAutomationLog(const std::string& text);

    bool IsOpen() const { return m_file != nullptr; }

private:
    WallClock& m_clock;
    std::FILE* m_file = nullptr;
};

}  // namespace mirelo
