#include "batch/UnitVerification.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include "app/OneShotUpdate.h"

namespace mirelo {

namespace {

bool SameAddress(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

}  // namespace

UnitVerification::UnitVerification(COTAUpdateToolDlg& dlg, EventLoop& loop,
                                   const std::atomic<int>* abortSignal)
    : m_dlg(dlg), m_loop(loop), m_abortSignal(abortSignal) {}

CheckVerdict UnitVerification::Run(const std::string& address) {
    const std::string seconds = std::to_string(kTimeoutMs / 1000) + " s";
    m_expired = false;
    m_loop.SetTimer(kTimerId, kTimeoutMs, [this] { m_expired = true; });
    // A new scan, with an empty list: the unit is checked once it is heard again, in its new
    // image.
    m_dlg.StopScan();
    WaitFor([this] {
        const CBLEInterface* ble = m_dlg.BleInterface();
        return !ble || !ble->Scanning();
    });
    m_dlg.ToggleScan();
    std::string listed;
    WaitFor([&] {
        for (const DeviceRow& row : m_dlg.Model().Rows()) {
            if (SameAddress(row.address, address)) listed = row.address;
        }
        return !listed.empty();
    });
    const std::string interrupted = "Interrupted: the check was given up.";
    std::optional<CheckVerdict> verdict;
    if (listed.empty()) {
        m_dlg.StopScan();
        verdict = CheckVerdict{false, Aborted() ? interrupted
                                                : "The device was not heard again within " +
                                                      seconds + " of its update."};
    } else if (!m_dlg.CheckDevice(listed, [&](const CheckVerdict& v) { verdict = v; })) {
        verdict = CheckVerdict{false, "The device could not be connected for the check."};
    } else if (!WaitFor([&] { return verdict.has_value(); })) {
        // Ended here in every case, so that the verdict is never given after this returns.
        m_dlg.CancelCheck(Aborted() ? interrupted
                                    : "The check was not done within " + seconds + ".");
    }
    m_loop.KillTimer(kTimerId);
    // The device is let go before the next unit is taken; its link's end is reported as a
    // posted task, handled before this returns.
    bool settled = false;
    m_loop.SetTimer(kTimerId, OneShotUpdate::kSettleMs, [&settled] { settled = true; });
    m_loop.RunUntil([&] {
        const CBLEInterface* ble = m_dlg.BleInterface();
        return settled || m_dlg.Ended() || !ble || ble->State() == ConnectionState::Idle ||
               ble->State() == ConnectionState::NotReady;
    });
    m_loop.KillTimer(kTimerId);
    const auto drained = std::make_shared<bool>(false);
    m_loop.Post([drained] { *drained = true; });
    m_loop.RunUntil([&] { return *drained || m_dlg.Ended(); });
    return verdict.value_or(CheckVerdict{false, "The tool ended before the check was done."});
}

bool UnitVerification::WaitFor(const std::function<bool()>& done) {
    m_loop.RunUntil([&] { return done() || m_expired || Aborted() || m_dlg.Ended(); });
    return done();
}

bool UnitVerification::Aborted() const { return m_abortSignal && m_abortSignal->load() != 0; }

}  // namespace mirelo
