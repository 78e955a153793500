/*
 * Serves one simulated device over the peer's loop, taking the part of its radio side. Connect
 * builds a fresh attribute table from the model's services and clears CCCD state. Read, Write,
 * WriteLong and Configure check the link, the handle, security and permissions, in that order,
 * before the model is asked. Every reply and every unprompted send goes through Answer and Send.
 * While an answer is being made, the model's sends are held and queued behind the reply, and due
 * times never move backwards. Notifications carry their link number and are dropped if that link
 * has ended by the time they run.
 */
#include "PeerDevice.h"

#include <algorithm>
#include <iostream>

#include "sim/TransferDump.h"

namespace mirelo::bluezmock {

namespace {

// ATT error statuses for the refusals made here rather than by the model.
constexpr uint16_t kAttInvalidHandle = 0x01;
constexpr uint16_t kAttReadNotPermitted = 0x02;
constexpr uint16_t kAttWriteNotPermitted = 0x03;
constexpr uint16_t kAttRequestNotSupported = 0x06;
// The notification and indication bits of a CCCD value; Notify sends only if one of them is set.
constexpr uint16_t kCccdEnabledBits = 0x0003;

// A result carrying only `status`, with every other field at its default; used for every refusal.
sim::AttResult Status(uint16_t status) {
    sim::AttResult result;
    result.status = status;
    return result;
}

}  // namespace

PeerDevice::PeerDevice(PeerLoop& loop, PeerSignals& signals, sim::FleetDevice device)
    : m_loop(loop),
      m_signals(signals),
      m_config(std::move(device.config)),
      m_model(std::move(device.model)),
      m_addressText(AddressToText(m_config.address)) {
    // The model is given this object as its DevicePort before any link exists.
    m_model->Attach(*this);
}

// Each link gets a new number in m_link, so notifications still queued from an earlier link are
// discarded. CCCD values are cleared, so subscriptions never outlive a link. OnConnected always
// comes before OnEncrypted.
const std::vector<ServiceRecord>& PeerDevice::Connect(bool encrypted) {
    m_linked = true;
    ++m_link;
    m_encrypted = encrypted;
    m_cccdValues.clear();
    m_table = sim::AttributeTable(m_model->Services());
    m_model->OnConnected();
    if (encrypted) m_model->OnEncrypted();
    return m_table.Records();
}

// No Dropped signal here, unlike EndLink: the central ended the link itself.
void PeerDevice::Disconnect() {
    if (!m_linked) return;
    m_linked = false;
    m_model->OnDisconnected();
}

// Only the first call per link reaches the model; Connect(true) already counts as that call.
void PeerDevice::Encrypt() {
    if (!m_linked || m_encrypted) return;
    m_encrypted = true;
    m_model->OnEncrypted();
}

// Returns 0 once the link is encrypted. Otherwise a Passkey device refuses every characteristic
// with insufficient authentication and a JustWorks device with insufficient encryption. With None,
// only characteristics marked needsEncryption are refused, with their own status; a stored status
// of 0 would let access through.
uint16_t PeerDevice::SecurityRefusal(const sim::AttributeTable::Characteristic& ch) const {
    if (m_encrypted) return 0;
    switch (m_config.security) {
        case sim::Security::Passkey:
            return sim::ATT_INSUFFICIENT_AUTHENTICATION;
        case sim::Security::JustWorks:
            return sim::ATT_INSUFFICIENT_ENCRYPTION;
        case sim::Security::None:
            break;
    }
    return ch.characteristic.needsEncryption ? ch.characteristic.encryptionStatus : 0;
}

void PeerDevice::Read(uint16_t valueHandle, ReadReply reply) {
    auto answer = [reply = std::move(reply)](const sim::AttResult& result) {
        reply(result.status, result.value);
    };
    // Without a link every handle counts as unknown and gets 0x01.
    const auto* ch = m_linked ? m_table.ByValueHandle(valueHandle) : nullptr;
    // Refusals also go through Answer, so they reach the central asynchronously and behind
    // anything sent earlier.
    if (!ch) return Answer([] { return Status(kAttInvalidHandle); }, std::move(answer));
    if (const uint16_t refusal = SecurityRefusal(*ch)) {
        return Answer([refusal] { return Status(refusal); }, std::move(answer));
    }
    if (!(ch->characteristic.properties & sim::PROP_READ)) {
        return Answer([] { return Status(kAttReadNotPermitted); }, std::move(answer));
    }
    const sim::CharRef ref = ch->ref;
    Answer([this, ref] { return m_model->OnRead(ref); }, std::move(answer));
}

void PeerDevice::Write(uint16_t valueHandle, std::vector<uint8_t> value, StatusReply reply) {
    auto answer = [reply = std::move(reply)](const sim::AttResult& result) {
        reply(result.status);
    };
    const auto* ch = m_linked ? m_table.ByValueHandle(valueHandle) : nullptr;
    if (!ch) return Answer([] { return Status(kAttInvalidHandle); }, std::move(answer));
    if (const uint16_t refusal = SecurityRefusal(*ch)) {
        return Answer([refusal] { return Status(refusal); }, std::move(answer));
    }
    if (!(ch->characteristic.properties & sim::PROP_WRITE)) {
        return Answer([] { return Status(kAttWriteNotPermitted); }, std::move(answer));
    }
    const sim::CharRef ref = ch->ref;
    // Capturing `value` by reference works because Answer calls `ask` before Write returns.
    Answer([this, ref, &value] { return m_model->OnWrite(ref, value); }, std::move(answer));
}

void PeerDevice::WriteLong(uint16_t valueHandle, const std::vector<uint8_t>& /*value*/,
                           StatusReply reply) {
    auto answer = [reply = std::move(reply)](const sim::AttResult& result) {
        reply(result.status);
    };
    const auto* ch = m_linked ? m_table.ByValueHandle(valueHandle) : nullptr;
    uint16_t status = kAttInvalidHandle;
    // Never reaches the model: 0x01 for an unknown handle, then any security refusal, else 0x06.
    if (ch) status = SecurityRefusal(*ch) ? SecurityRefusal(*ch) : kAttRequestNotSupported;
    Answer([status] { return Status(status); }, std::move(answer));
}

// Any handle from 1 up to the last record's end handle counts. With the last record ending at
// 0x0020, 0x0015 is held and 0x0021 is not. An empty table, before any Connect, holds nothing.
bool PeerDevice::Holds(uint16_t handle) const {
    const auto& records = m_table.Records();
    return handle != 0 && !records.empty() && handle <= records.back().endHandle;
}

void PeerDevice::Configure(uint16_t cccdHandle, uint16_t value, StatusReply reply) {
    auto answer = [reply = std::move(reply)](const sim::AttResult& result) {
        reply(result.status);
    };
    const auto* ch = m_linked ? m_table.ByCccdHandle(cccdHandle) : nullptr;
    if (!ch) {
        const uint16_t status =
            m_linked && Holds(cccdHandle) ? kAttWriteNotPermitted : kAttInvalidHandle;
        return Answer([status] { return Status(status); }, std::move(answer));
    }
    if (const uint16_t refusal = SecurityRefusal(*ch)) {
        return Answer([refusal] { return Status(refusal); }, std::move(answer));
    }
    // The whole 16-bit value is stored by value handle, where Notify looks it up, before the model
    // hears of it.
    m_cccdValues[ch->valueHandle] = value;
    const sim::CharRef ref = ch->ref;
    Answer(
        [this, ref, value] {
            m_model->OnConfigured(ref, value);
            return sim::AttResult{};
        },
        std::move(answer));
}

// m_answering makes Send hold everything the model sends during `ask`. Afterwards the reply is
// sent first, then the held tasks. Example: at Now()=1000 with extraDelayMs 50, the reply is due
// at 1050. A notification held during OnWrite becomes due at max(1050, 1000+0)=1050 and runs after
// the reply because it was inserted later.
void PeerDevice::Answer(const std::function<sim::AttResult()>& ask,
                        std::function<void(const sim::AttResult&)> reply) {
    ++m_answering;
    const sim::AttResult result = ask();
    --m_answering;
    std::vector<std::function<void()>> held;
    // The held list is taken and emptied before sending, so nothing is sent twice.
    held.swap(m_held);
    // A device that never answers leaves the request open, as over the air.
    if (!result.noResponse) {
        // With noResponse the reply callback is dropped and never called.
        Send(result.extraDelayMs, [reply = std::move(reply), result] { reply(result); });
    }
    for (auto& task : held) Send(0, std::move(task));
}

void PeerDevice::Send(uint64_t delayMs, std::function<void()> task) {
    if (m_answering > 0) {
        m_held.push_back(std::move(task));
        return;
    }
    // m_lastDue only grows, so tasks run in send order. For example, A sent at t=0 with 100 ms is
    // due at 100; B sent at t=10 with 0 ms is also due at 100 and runs after A.
    m_lastDue = std::max(m_lastDue, PeerLoop::Now() + delayMs);
    m_loop.At(m_lastDue, std::move(task));
}

// Returns true when the notification is queued, not when it is delivered. Returns false without a
// link, for an unknown characteristic, for one without a CCCD, or when its CCCD was never written
// or has both bits clear.
bool PeerDevice::Notify(const sim::CharRef& ch, std::vector<uint8_t> value) {
    if (!m_linked) return false;
    const auto* entry = m_table.Find(ch);
    if (!entry || entry->cccdHandle == 0) return false;
    const auto found = m_cccdValues.find(entry->valueHandle);
    if (found == m_cccdValues.end() || (found->second & kCccdEnabledBits) == 0) return false;
    Send(0, [this, link = m_link, handle = entry->valueHandle, value = std::move(value)] {
        // Nothing of a link that has ended gets through.
        if (m_linked && m_link == link) m_signals.Notified(m_addressText, handle, value);
    });
    return true;
}

void PeerDevice::EndLink() {
    if (!m_linked) return;
    // m_linked is cleared before the model hears of it, so notifications already queued for this
    // link are discarded when they run.
    m_linked = false;
    m_model->OnDisconnected();
    Send(0, [this] { m_signals.Dropped(m_addressText); });
}

void PeerDevice::Disconnect(uint8_t /*reason*/) { EndLink(); }

void PeerDevice::Restart(uint32_t downtimeMs, bool advertiseAgain) {
    m_powered = false;
    // Each restart takes a new number. A power-on timer left from an earlier restart finds a newer
    // number and does nothing.
    const uint64_t restart = ++m_restarts;
    EndLink();
    // Goes through Send, so it is ordered behind Dropped.
    Send(0, [this] { m_signals.Advertising(m_addressText, false); });
    // Without advertising again the device stays unpowered, and the WhenPowered tasks stay queued.
    if (!advertiseAgain) return;
    m_loop.After(downtimeMs, [this, restart] {
        if (m_restarts != restart) return;
        m_powered = true;
        m_signals.Advertising(m_addressText, true);
        std::vector<std::function<void()>> waiting;
        // Taken before running, so a task that calls WhenPowered waits for the next restart.
        waiting.swap(m_whenPowered);
        for (auto& task : waiting) task();
    });
}

// Goes straight to the loop, past Send's ordering and its holding during answers.
void PeerDevice::After(uint32_t delayMs, std::function<void()> task) {
    m_loop.After(delayMs, std::move(task));
}

void PeerDevice::DumpTransfer(const std::vector<uint8_t>& bytes, const std::string& reportJson) {
    if (m_dumpDirectory.empty()) return;
    std::string error;
    // A failed dump is only reported on stderr; the model is not told.
    if (!sim::TransferDump(m_dumpDirectory).Write(m_config.address, bytes, reportJson, error)) {
        std::cerr << "bluez_mock_peer: " << error << "\n";
    }
}

}  // namespace mirelo::bluezmock
