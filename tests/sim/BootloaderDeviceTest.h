#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "core/ManualEventLoop.h"
#include "image/ImageFileHandler.h"
#include "image/SampleImage.h"
#include "sim/BootloaderDevice.h"
#include "sim/BootloaderProfile.h"
#include "support/TempDir.h"

namespace mirelo::sim::test {

using Bytes = std::vector<uint8_t>;
using Profile = BootloaderProfile;

// The key database of the repository.
inline std::filesystem::path RepositoryKeyDatabase() { return MIRELO_KEY_DATABASE; }

// Stands in for the simulated radio: links come and go when the test says so, delayed work
// runs on the test's virtual clock, and everything the device sends is recorded.
class FakePort : public DevicePort {
public:
    struct RestartCall {
        uint32_t downtimeMs;
        bool advertiseAgain;
    };
    struct Notification {
        CharRef ch;
        Bytes value;
    };

    FakePort(ManualEventLoop& loop, DeviceModel& device) : m_loop(loop), m_device(device) {}
    ~FakePort() override {
        for (const uint32_t id : m_timers) m_loop.KillTimer(id);
    }

    bool Notify(const CharRef& ch, Bytes value) override {
        if (!m_connected) return false;
        notifications.push_back({ch, std::move(value)});
        return true;
    }
    void Disconnect(uint8_t reason) override {
        disconnects.push_back(reason);
        Drop();
    }
    void Restart(uint32_t downtimeMs, bool advertiseAgain) override {
        restarts.push_back({downtimeMs, advertiseAgain});
        Drop();
    }
    // Work still pending when the port goes away is dropped, as the host drops a removed
    // device's work.
    void After(uint32_t delayMs, std::function<void()> task) override {
        std::weak_ptr<bool> alive = m_alive;
        if (delayMs == 0) {
            return m_loop.Post([alive, task = std::move(task)] {
                if (alive.lock()) task();
            });
        }
        const uint32_t id = m_nextTimer++;
        m_timers.insert(id);
        m_loop.SetTimer(id, delayMs, [this, id, task = std::move(task)] {
            m_loop.KillTimer(id);
            m_timers.erase(id);
            task();
        });
    }
    void RequestConnParamUpdate(uint16_t, uint16_t, uint16_t, uint16_t) override {}
    bool Connected() const override { return m_connected; }
    bool Encrypted() const override { return false; }
    void DumpTransfer(const Bytes& bytes, const std::string& reportJson) override {
        dumps.push_back({bytes, nlohmann::json::parse(reportJson)});
    }

    void Connect() {
        m_connected = true;
        m_device.OnConnected();
    }

    std::vector<Notification> notifications;
    std::vector<uint8_t> disconnects;
    std::vector<RestartCall> restarts;
    std::vector<std::pair<Bytes, nlohmann::json>> dumps;

private:
    void Drop() {
        if (!m_connected) return;
        m_connected = false;
        m_device.OnDisconnected();
    }

    ManualEventLoop& m_loop;
    DeviceModel& m_device;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::set<uint32_t> m_timers;
    bool m_connected = false;
    uint32_t m_nextTimer = 0x7000;
};

// A connected bootloader device and the host-side steps a test plays against it.
class BootloaderDeviceTest : public ::testing::Test {
protected:
    static constexpr BleAddress kAddress{0, 0, 0x0002, 0x5b, {0, 0, 0}, 0x00a5a5};

    void Make(BootloaderSettings settings) {
        m_port.reset();
        m_device = std::make_unique<BootloaderDevice>(std::move(settings));
        m_port = std::make_unique<FakePort>(m_loop, *m_device);
        m_device->Attach(*m_port);
        m_port->Connect();
    }
    // A device from the fields of a fleet entry.
    void Make(const nlohmann::json& entry) {
        BootloaderSettings settings;
        std::string error;
        ASSERT_TRUE(BootloaderDevice::ParseSettings(entry, kAddress, settings, error)) << error;
        Make(std::move(settings));
    }

    // The characteristic `id` in the service the device offers now.
    CharRef Ref(uint16_t id) const {
        if (id == Profile::kBatteryLevel) {
            return {BleUuid::From16(Profile::kBatteryService), BleUuid::From16(id)};
        }
        if (id == Profile::kServiceChanged) {
            return {BleUuid::From16(Profile::kGenericAttributeService), BleUuid::From16(id)};
        }
        const uint16_t service =
            m_device->InBootloader() ? Profile::kBootloaderService : Profile::kApplicationService;
        return {Profile::Uuid(service), Profile::Uuid(id)};
    }
    AttResult Read(uint16_t id) { return m_device->OnRead(Ref(id)); }
    AttResult Write(uint16_t id, const Bytes& value) { return m_device->OnWrite(Ref(id), value); }
    void Configure(uint16_t id, uint16_t value) { m_device->OnConfigured(Ref(id), value); }

    // The values notified on `id` since the test began.
    std::vector<Bytes> Notified(uint16_t id) const {
        std::vector<Bytes> values;
        for (const auto& n : m_port->notifications) {
            if (n.ch == Ref(id)) values.push_back(n.value);
        }
        return values;
    }

    // Lets the pending restart happen and connects again once the device is back.
    void RestartAndReconnect() {
        const size_t before = m_port->restarts.size();
        m_loop.AdvanceBy(BootloaderDevice::kRestartDelayMs);
        ASSERT_EQ(m_port->restarts.size(), before + 1);
        m_port->Connect();
    }

    // Identity values as the tool fetches them, by numbered requests.
    struct Identity {
        Bytes address, crystalTrim, identityRoot, encryptionRoot;
        bool operator==(const Identity&) const = default;
    };
    Identity RequestIdentity() {
        Identity identity;
        const std::pair<uint8_t, Bytes*> requests[] = {{1, &identity.address},
                                                       {2, &identity.crystalTrim},
                                                       {17, &identity.identityRoot},
                                                       {18, &identity.encryptionRoot}};
        for (const auto& [request, value] : requests) {
            EXPECT_EQ(Write(Profile::kKeyRequest, {request}).status, 0);
            if (m_device->InBootloader()) {
                *value = Read(Profile::kDataTransfer).value;
            } else if (!Notified(Profile::kDataTransfer).empty()) {
                *value = Notified(Profile::kDataTransfer).back();
            }
        }
        return identity;
    }

    // An image file as the tool sends it: `identity` merged in (when given) as the tool merges
    // it, read in 20-byte chunks with each pair of bytes swapped.
    Bytes ToolBytes(const std::string& imageText, const Identity* identity) {
        const auto source = m_dir.Write("image.img", imageText);
        ImageFileHandler handler(m_dir / "working.img");
        handler.SetPath(source.string());
        EXPECT_TRUE(handler.Prepare());
        if (identity != nullptr) {
            handler.SetBdAddr(identity->address.data());
            handler.SetCrystalTrim(identity->crystalTrim.at(0));
            handler.SetIdentityRoot(identity->identityRoot.data());
            handler.SetEncryptionRoot(identity->encryptionRoot.data());
            EXPECT_TRUE(handler.MergeKeys());
        }
        Bytes image;
        uint8_t chunk[20];
        for (size_t n; (n = handler.Read(chunk, sizeof chunk)) > 0;) {
            for (size_t i = 1; i < n; i += 2) std::swap(chunk[i - 1], chunk[i]);
            image.insert(image.end(), chunk, chunk + n);
        }
        return image;
    }
    // A sample EEPROM image merged with `identity`.
    Bytes MergedImage(const Identity& identity) {
        return ToolBytes(SampleImage::Eeprom(200, 5), &identity);
    }

    // Start, the image in 20-byte writes, complete: the status of the complete command.
    uint16_t SendImage(const Bytes& image) {
        EXPECT_EQ(Write(Profile::kTransferControl, {2}).status, 0);
        for (size_t at = 0; at < image.size(); at += 20) {
            const Bytes chunk(image.begin() + at, image.begin() + std::min(image.size(), at + 20));
            EXPECT_EQ(Write(Profile::kDataTransfer, chunk).status, 0) << "at " << at;
        }
        return Write(Profile::kTransferControl, {4}).status;
    }

    ManualEventLoop m_loop;
    mirelo::test::TempDir m_dir;
    std::unique_ptr<BootloaderDevice> m_device;
    std::unique_ptr<FakePort> m_port;
};

}  // namespace mirelo::sim::test
