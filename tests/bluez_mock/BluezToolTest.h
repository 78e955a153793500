#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "bluez_mock/MockBluez.h"

namespace mirelo::test {

// The tool's executable run as a user runs it (`mirelo-ota update --backend bluez`) against a
// mock bluetoothd that serves the simulated devices.
class BluezToolTest : public ::testing::Test {
protected:
    static constexpr const char* kTag1 = "00:02:5b:00:a5:a5";      // bootloader, key requests
    static constexpr const char* kTag2 = "00:02:5b:00:a5:a6";      // bootloader, key block
    static constexpr const char* kHeadset = "00:02:5b:00:b1:01";   // VM upgrade
    static constexpr const char* kKeyboard = "00:02:5b:00:d3:01";  // bootloader, passkey
    static constexpr const char* kTag3 = "00:02:5b:00:a5:a7";      // bootloader, Just Works
    static constexpr const char* kPasskey = "123456";              // the mock's passkey
    static constexpr uint32_t kRunTimeoutMs = 45000;

    struct Run {
        std::optional<int> exit;
        std::string out;
        std::string err;
    };

    // The devices of the tests: the bootloader devices check the EEPROM image they receive
    // (checksums, identity kept) before they boot it.
    static std::string Fleet() {
        return R"({"devices": [
  {"name": "Mirelo Tag 1", "address": "00:02:5b:00:a5:a5", "type": "bootloader",
   "keyAccess": "request", "expectsEeprom": true},
  {"name": "Mirelo Tag 2", "address": "00:02:5b:00:a5:a6", "type": "bootloader",
   "keyAccess": "keyblock", "expectsEeprom": true, "keyDatabase": ")" MIRELO_KEY_DATABASE R"("},
  {"name": "Mirelo Headset", "address": "00:02:5b:00:b1:01", "type": "vmupgrade"},
  {"name": "Mirelo Keyboard", "address": "00:02:5b:00:d3:01", "type": "keyboard",
   "expectsEeprom": true},
  {"name": "Mirelo Tag 3", "address": "00:02:5b:00:a5:a7", "type": "bootloader",
   "keyAccess": "request", "expectsEeprom": true, "security": "justworks"}
]})";
    }

    void StartMock() {
        mock = std::make_unique<MockBluez>(MockBluez::Options{Fleet(), false});
        ASSERT_EQ(mock->Error(), "");
    }
    static std::string Sample(const std::string& name) {
        return std::string(MIRELO_SAMPLES_DIR) + "/" + name;
    }
    std::unique_ptr<ChildProcess> StartUpdate(const std::string& device, const std::string& image,
                                              const std::string& runtimeName = "run") {
        return mock->StartTool({"update", "--backend", "bluez", "--image", Sample(image),
                                "--device", device, "--scan-seconds", "10"},
                               runtimeName);
    }
    static Run Finish(ChildProcess& tool) {
        Run run;
        run.exit = tool.Wait(kRunTimeoutMs);
        run.out = tool.Out();
        run.err = tool.Err();
        return run;
    }
    Run Update(const std::string& device, const std::string& image) {
        return Finish(*StartUpdate(device, image));
    }
    // Calls a method of the mock's org.bluez.Mock interface.
    template <class... Args>
    void MockCall(const std::string& method, const Args&... args) {
        mock->Mock().callMethod(method).onInterface("org.bluez.Mock").withArguments(args...);
    }
    // What the device with `address` wrote about its last transfer; null when nothing.
    nlohmann::json Dump(std::string address) const {
        for (char& c : address) c = c == ':' ? '-' : c;
        const auto file = mock->DumpDirectory() / (address + ".json");
        if (!std::filesystem::exists(file)) return nullptr;
        return nlohmann::json::parse(ReadFile(file));
    }
    // The last line of `text`, without its line feed.
    static std::string LastLine(const std::string& text) {
        const auto end = text.find_last_not_of('\n');
        if (end == std::string::npos) return "";
        const auto start = text.rfind('\n', end);
        return text.substr(start == std::string::npos ? 0 : start + 1,
                           end - (start == std::string::npos ? 0 : start + 1) + 1);
    }

    std::unique_ptr<MockBluez> mock;
};

}  // namespace mirelo::test
