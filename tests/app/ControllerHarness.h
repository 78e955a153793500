#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/ControlIds.h"
#include "app/FixedWallClock.h"
#include "app/MemoryInstanceLock.h"
#include "app/MemorySettingsStore.h"
#include "app/OTAUpdateToolDlg.h"
#include "core/ManualEventLoop.h"
#include "support/FakeAesLibrary.h"
#include "support/FakeUserPrompts.h"
#include "support/TempDir.h"

namespace mirelo::test {

inline const std::string kSettingsKey =
    "Software\\Vornik Labs\\Vornik Mirelo Over-the-Air Updater\\3.0.0.5";

// A controller on a manual loop with in-memory settings, scripted prompts and a fixed clock;
// the host and the USB bus are the deriving fixture's. Every log record the controller handles
// and every automation reply it sends is collected as text.
class ControllerHarness {
protected:
    // Builds the controller; the log files and the image's working copy go to `dir`.
    void Create(MireloHost& host, UsbDeviceEnumerator& usb) {
        AppServices services{loop, host, aes, usb, prompts, settings, instanceLock, clock};
        services.logDirectory = dir.Path();
        services.workingCopy = dir / "OTATmp.Img";
        services.keyDatabase = keyDatabase;
        services.automation = automation;
        services.hardwareCheck = hardwareCheck;
        services.keepSettings = keepSettings;
        dlg = std::make_unique<COTAUpdateToolDlg>(services, "3, 0, 0, 5");
        dlg->SetLogRecordObserver([this](const LogRecord& record) {
            logs.push_back(std::string(LogLevelName(record.level)) + " " + record.text);
        });
        dlg->SetAtReplySink([this](const std::string& line) { replies.push_back(line); });
    }

    // The log records ("LOG_STATUS text") and replies since the last take.
    std::vector<std::string> TakeLogs() { return Take(logs); }
    std::vector<std::string> TakeReplies() { return Take(replies); }

    const DialogModel& Model() const { return dlg->Model(); }
    bool Enabled(int id) const { return Model().Control(id).enabled; }
    const std::string& Text(int id) const { return Model().Control(id).text; }

    // The ids of the controls among `ids` that are enabled.
    std::vector<int> EnabledAmong(std::initializer_list<int> ids) const {
        std::vector<int> enabled;
        for (int id : ids) {
            if (Enabled(id)) enabled.push_back(id);
        }
        return enabled;
    }

    static std::vector<std::string> Take(std::vector<std::string>& from) {
        auto taken = std::move(from);
        from.clear();
        return taken;
    }

    ManualEventLoop loop;
    FakeAesLibrary aes;
    FakeUserPrompts prompts;
    MemorySettingsStore settings;
    std::set<std::string> heldLocks;
    MemoryInstanceLock instanceLock{heldLocks};
    FixedWallClock clock;
    TempDir dir;
    bool keepSettings = false;
    std::string keyDatabase;                  // empty: where the tool looks for it
    IAutomationServer* automation = nullptr;  // none: no automation server
    HardwareCheck* hardwareCheck = nullptr;   // none: the dongle check
    std::vector<std::string> logs;
    std::vector<std::string> replies;
    // Last member: destroyed first, while the loop and the host still exist.
    std::unique_ptr<COTAUpdateToolDlg> dlg;
};

}  // namespace mirelo::test
