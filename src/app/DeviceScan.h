#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>

#include "app/OTAUpdateToolDlg.h"

namespace mirelo {

// `mirelo-ota scan`: lists the devices heard in a scan of a given length, for scripts and for
// finding the text to give `update --device`. Each device is a line "ADDRESS  NAME  paired",
// or with JSON a JSON object per line (schema version, address, name, RSSI when the backend
// gives it, paired).
class DeviceScan {
public:
    static constexpr uint32_t kScanTimerId = 0x0A15;
    static constexpr int kSchemaVersion = 1;

    DeviceScan(COTAUpdateToolDlg& dlg, EventLoop& loop, std::ostream& out, std::ostream& err);

    // Scans for `seconds` (or until `stopSignal` is set) and writes the list; the exit status.
    int Run(uint32_t seconds, bool json, const std::atomic<int>* stopSignal);

private:
    COTAUpdateToolDlg& m_dlg;
    EventLoop& m_loop;
    std::ostream& m_out;
    std::ostream& m_err;
};

}  // namespace mirelo
