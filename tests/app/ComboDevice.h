/*
 * Combines a bootloader device model and a VM-upgrade device model into one simulated device. Its
 * service list is the bootloader's services followed by the VM model's. Connection, disconnection
 * and encryption events go to both models, bootloader first. Each characteristic read, write or
 * configuration goes to the VM model when its service UUID equals the Talu profile's service, and
 * to the bootloader model otherwise. Before every forwarded call both models are attached to this
 * device's port, so they always send through the port it has at that moment.
 */
#pragma once

#include <memory>

#include "sim/BootloaderDevice.h"
#include "sim/TaluProfile.h"
#include "sim/VmUpgradeDevice.h"

namespace mirelo::test {

// A simulated device that offers both upgrade methods: the bootloader device's services and
// the VM-upgrade device's command service side by side, each answered by its own model.
class ComboDevice : public sim::DeviceModel {
public:
    ComboDevice()
        : m_bootloader(std::make_unique<sim::BootloaderDevice>(sim::BootloaderSettings{})),
          m_vm(std::make_unique<sim::VmUpgradeDevice>(sim::VmUpgradeSettings{})) {}

    std::vector<sim::ServiceLayout> Services() const override {
        auto services = m_bootloader->Services();
        for (auto& service : m_vm->Services()) services.push_back(std::move(service));
        return services;
    }
    void OnConnected() override {
        Bind();
        m_bootloader->OnConnected();
        m_vm->OnConnected();
    }
    void OnDisconnected() override {
        Bind();
        m_bootloader->OnDisconnected();
        m_vm->OnDisconnected();
    }
    void OnEncrypted() override {
        Bind();
        m_bootloader->OnEncrypted();
        m_vm->OnEncrypted();
    }
    sim::AttResult OnRead(const sim::CharRef& ch) override { return For(ch).OnRead(ch); }
    sim::AttResult OnWrite(const sim::CharRef& ch, const std::vector<uint8_t>& value) override {
        return For(ch).OnWrite(ch, value);
    }
    void OnConfigured(const sim::CharRef& ch, uint16_t value) override {
        For(ch).OnConfigured(ch, value);
    }

private:
    // The sub-models speak through this device's port.
    void Bind() {
        m_bootloader->Attach(Port());
        m_vm->Attach(Port());
    }
    sim::DeviceModel& For(const sim::CharRef& ch) {
        Bind();
        const BleUuid talu = sim::TaluProfile::Uuid(sim::TaluProfile::kService);
        // Equality is taken as neither UUID ordering before the other under BleUuidOrder, so no
        // separate equality operator is needed.
        const bool isTalu = !BleUuidOrder{}(ch.service, talu) && !BleUuidOrder{}(talu, ch.service);
        return isTalu ? static_cast<sim::DeviceModel&>(*m_vm) : *m_bootloader;
    }

    std::unique_ptr<sim::BootloaderDevice> m_bootloader;
    std::unique_ptr<sim::VmUpgradeDevice> m_vm;
};

}  // namespace mirelo::test
