#pragma once

#include <filesystem>
#include <string>

#include "app/AutomationServer.h"
#include "ble/AesLibrary.h"
#include "ble/HardwareCheck.h"
#include "ble/MireloHost.h"
#include "ble/UsbDeviceEnumerator.h"
#include "core/EventLoop.h"
#include "core/InstanceLock.h"
#include "core/SettingsStore.h"
#include "core/UserPrompts.h"
#include "core/WallClock.h"

namespace mirelo {

// The platform the controller runs on: the loop, the host stack and every other seam. The
// controller keeps references; the caller keeps the objects alive as long as the controller.
struct AppServices {
    EventLoop& loop;
    MireloHost& host;
    AesLibrary& aes;
    UsbDeviceEnumerator& usb;
    UserPrompts& prompts;
    SettingsStore& settings;
    InstanceLock& instanceLock;
    WallClock& clock;
    // Where the status log text files are created (the working directory).
    std::filesystem::path logDirectory = ".";
    // The image's working copy; empty for "OTATmp.Img" in the temporary directory.
    std::filesystem::path workingCopy = {};
    // The key database of the bootloader method; empty for where the tool looks for it.
    std::string keyDatabase = {};
    // The automation server started during initialisation; none: the tool runs without one.
    IAutomationServer* automation = nullptr;
    // Settings are read but never written: a one-off run leaves the settings file as it found
    // it, whatever its options changed for that run.
    bool keepSettings = false;
    // Whether the controller takes the lock that keeps a second copy from running. A batch
    // holds only its adapter's lock, so that a batch on another adapter runs beside it.
    bool singleInstance = true;
    // The check of the radio's hardware; none: the dongle check over `usb`.
    HardwareCheck* hardwareCheck = nullptr;
};

}  // namespace mirelo
