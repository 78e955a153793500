/*
 * Runs a scan from the command line. Run waits up to kHostStartMs for the host to become ready,
 * then scans for the given seconds and stops. It then prints each device list row, either as one
 * JSON object per line or as text. A stop signal or the end of the dialog cuts either wait short,
 * and a stop signal sets the exit status.
 */
#include "app/DeviceScan.h"

#include <nlohmann/json.hpp>

#include "app/ExitStatus.h"

namespace mirelo {

namespace {

constexpr uint32_t kHostStartMs = 10000;
constexpr uint32_t kPollMs = 100;

}  // namespace

DeviceScan::DeviceScan(COTAUpdateToolDlg& dlg, EventLoop& loop, std::ostream& out,
                       std::ostream& err)
    : m_dlg(dlg), m_loop(loop), m_out(out), m_err(err) {}

int DeviceScan::Run(uint32_t seconds, bool json, const std::atomic<int>* stopSignal) {
    const auto stopped = [stopSignal] { return stopSignal && stopSignal->load() != 0; };
    const uint64_t hostDeadline = m_loop.Now() + kHostStartMs;
    // The timer does nothing itself; it keeps the loop waking every kPollMs so the RunUntil
    // conditions, which include the clock, are checked again.
    m_loop.SetTimer(kScanTimerId, kPollMs, [] {});
    m_loop.RunUntil([&] {
        return !m_dlg.HardwareNotReady() || m_dlg.Ended() || stopped() ||
               m_loop.Now() >= hostDeadline;
    });
    int status = kExitOk;
    // A stop signal is checked first, so it decides the status even when the host never became
    // ready.
    if (stopped()) {
        status = ExitStatusForSignal(stopSignal->load());
    } else if (m_dlg.HardwareNotReady()) {
        m_err << "The BLE host did not become ready.\n";
        status = kExitUnavailable;
    } else {
        m_dlg.ToggleScan();
        // The multiply is done in 64 bits so that a large seconds value cannot overflow; for
        // example, 5 seconds ends 5000 ms from now.
        const uint64_t end = m_loop.Now() + uint64_t{seconds} * 1000;
        m_loop.RunUntil([&] { return m_loop.Now() >= end || m_dlg.Ended() || stopped(); });
        m_dlg.StopScan();
        // When the dialog ended instead, the status stays OK and the rows found so far are
        // printed.
        if (stopped()) status = ExitStatusForSignal(stopSignal->load());
    }
    // The poll timer is killed on every path before any return.
    m_loop.KillTimer(kScanTimerId);
    if (status != kExitOk) return status;

    CBLEInterface* ble = m_dlg.BleInterface();
    for (const auto& row : m_dlg.Model().Rows()) {
        // Without a connection manager, every row is printed as not paired.
        const bool paired = ble && ble->IsPaired(row.entry.address);
        if (json) {
            // Neither backend reports a signal strength with a found device.
            const nlohmann::json line = {{"schema", kSchemaVersion},
                                         {"address", row.address},
                                         {"name", row.name},
                                         {"rssi", nullptr},
                                         {"paired", paired}};
            m_out << line.dump() << "\n";
        } else {
            m_out << row.address << "  " << row.name << (paired ? "  paired" : "") << "\n";
        }
    }
    m_out << std::flush;
    return kExitOk;
}

}  // namespace mirelo
