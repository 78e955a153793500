// The GATT side of the host: discovery, reads, writes, CCCDs and notifications.

#include "core/ByteWriter.h"
#include "sim/SimHost.h"
#include "sim/SimPeripheral.h"

namespace mirelo::sim {

namespace {

// The two low bits of a CCCD value; a notification goes out only when at least one is set, so
// 0x0001 or 0x0002 passes and 0x0004 alone does not.
constexpr uint16_t kCccdEnabledBits = 0x3;  // notifications, indications

// An answer made of a status alone, for the refusals the host gives without asking the model.
AttResult Status(uint16_t status) {
    AttResult result;
    result.status = status;
    return result;
}

}  // namespace

// The request goes out at the next connection event and its response comes at the one after, hence
// two events; a result marked noResponse leaves the request unanswered for good.
void SimHost::Reply(const LinkPtr& link, const AttResult& result, AnswerReport report) {
    if (result.noResponse) return;
    uint64_t delayMs = EventsMs(*link, 2) + result.extraDelayMs;
    // At speed 0 an exchange takes no time. The manager repeats a request refused for want of
    // security until the link is encrypted; refusals repeated at one point of time would keep
    // the loop's time from moving, and the bonding, which waits for the operator to type a
    // passkey, or the operator's Abort would never come. A refusal costs a millisecond.
    if (delayMs == 0 && result.status != ATT_SUCCESS) delayMs = 1;
    OnLink(link, delayMs, [report = std::move(report), result] { report(result); });
}

// The counter lets calls nest: sends the device makes while any answer is being built wait in
// m_held and are released only once the outermost answer is queued, so on the link they line up
// behind it.
void SimHost::AnswerWith(const LinkPtr& link, const std::function<AttResult()>& ask,
                         AnswerReport report) {
    ++m_answering;
    const AttResult result = ask();
    --m_answering;
    Reply(link, result, std::move(report));
    if (m_answering > 0) return;
    // The held sends are taken out and the member emptied before any of them runs, so the loop
    // walks a list nothing else touches.
    const auto held = std::move(m_held);
    m_held.clear();
    for (const Task& send : held) send();
}

// A device that pairs refuses every characteristic until the link is encrypted: insufficient
// authentication for a passkey device, insufficient encryption for Just Works. A device without
// pairing refuses only a characteristic marked needsEncryption, with that characteristic's own
// status.
uint16_t SimHost::SecurityRefusal(const SimLink& link,
                                  const AttributeTable::Characteristic& ch) const {
    if (link.encrypted) return 0;
    switch (link.peripheral->Config().security) {
        case Security::Passkey:
            return ATT_INSUFFICIENT_AUTHENTICATION;
        case Security::JustWorks:
            return ATT_INSUFFICIENT_ENCRYPTION;
        case Security::None:
            break;
    }
    return ch.characteristic.needsEncryption ? ch.characteristic.encryptionStatus
                                             : uint16_t{ATT_SUCCESS};
}

// Discovery is a single report costing two events per exchange: with 2 table records and 3
// characteristics that is 1 + 2 + 3 = 6 exchanges, so the report comes 12 events on.
int SimHost::VornikBleClientDiscoverDatabase(uint32_t connectionId) {
    const LinkPtr link = FindLink(connectionId);
    if (!m_started || !link || link->state == SimLink::State::Closed) return 0;
    // One search for the services, one for the characteristics of each service and one for
    // the descriptors of each characteristic: each a request and its response.
    const double requests =
        1.0 + static_cast<double>(link->table.Records().size() + link->table.CharacteristicCount());
    OnLink(link, EventsMs(*link, 2 * requests), [this, link] {
        Report(HostMessageType::DatabaseDiscovered,
               DatabaseDiscovered{ATT_SUCCESS, link->table.Records()});
    });
    return 1;
}

// Returns 1 once the request is taken, even on a lost link; 0 only before start, for an unknown id
// or for a closed link.
int SimHost::VornikBleClientReadCharByHandle(uint32_t connectionId, uint16_t handle) {
    const LinkPtr link = FindLink(connectionId);
    if (!m_started || !link || link->state == SimLink::State::Closed) return 0;
    // On a lost link the request goes out and is never answered.
    if (link->state == SimLink::State::Up) AnswerRead(link, handle);
    return 1;
}

int SimHost::VornikBleClientWriteCfmCharByHandle(uint32_t connectionId, uint16_t handle,
                                                 int /*reserved*/, uint16_t length,
                                                 const uint8_t* data) {
    const LinkPtr link = FindLink(connectionId);
    if (!m_started || !link || link->state == SimLink::State::Closed) return 0;
    if (link->state == SimLink::State::Up) {
        // A null data pointer is written as an empty value, whatever the length says.
        AnswerWrite(link, handle,
                    data ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>());
    }
    return 1;
}

int SimHost::VornikBleClientWriteConfiguration(uint32_t connectionId, uint16_t cccdHandle,
                                               uint16_t valueHandle, uint16_t value) {
    const LinkPtr link = FindLink(connectionId);
    if (!m_started || !link || link->state == SimLink::State::Closed) return 0;
    if (link->state == SimLink::State::Up) {
        AnswerConfiguration(link, cccdHandle, valueHandle, value);
    }
    return 1;
}

void SimHost::AnswerRead(const LinkPtr& link, uint16_t handle) {
    AnswerReport report = [this, id = link->id, handle](const AttResult& result) {
        Report(HostMessageType::ReadConfirm, ReadConfirm{result.status, id, handle, result.value});
    };
    // A CCCD handle is read from the host's own record of what was written, never from the model;
    // a CCCD never written reads as 0, sent as two little-endian bytes.
    if (const auto* owner = link->table.ByCccdHandle(handle)) {
        if (const uint16_t refusal = SecurityRefusal(*link, *owner)) {
            return Reply(link, Status(refusal), std::move(report));
        }
        const auto found = link->cccdValues.find(owner->valueHandle);
        const uint16_t value = found == link->cccdValues.end() ? 0 : found->second;
        AttResult result;
        result.value = ByteWriter().Le16(value).Take();
        return Reply(link, result, std::move(report));
    }
    const auto* ch = link->table.ByValueHandle(handle);
    // The checks run in a fixed order: unknown handle, then missing security, then the missing
    // read property, so a protected unreadable characteristic answers with the security status
    // first.
    if (!ch) return Reply(link, Status(kAttInvalidHandle), std::move(report));
    if (const uint16_t refusal = SecurityRefusal(*link, *ch)) {
        return Reply(link, Status(refusal), std::move(report));
    }
    if (!(ch->characteristic.properties & PROP_READ)) {
        return Reply(link, Status(kAttReadNotPermitted), std::move(report));
    }
    const CharRef ref = ch->ref;
    // The lambda takes link and ref by reference, which holds only because AnswerWith calls it
    // before returning.
    AnswerWith(
        link, [&] { return link->peripheral->Model().OnRead(ref); }, std::move(report));
}

void SimHost::AnswerWrite(const LinkPtr& link, uint16_t handle, std::vector<uint8_t> value) {
    AnswerReport report = [this, id = link->id, handle](const AttResult& result) {
        Report(HostMessageType::WriteConfirm,
               WriteConfirm{kValueWriteKind, result.status, id, handle});
    };
    const auto* ch = link->table.ByValueHandle(handle);
    if (!ch) return Reply(link, Status(kAttInvalidHandle), std::move(report));
    if (const uint16_t refusal = SecurityRefusal(*link, *ch)) {
        return Reply(link, Status(refusal), std::move(report));
    }
    if (!(ch->characteristic.properties & PROP_WRITE)) {
        return Reply(link, Status(kAttWriteNotPermitted), std::move(report));
    }
    const CharRef ref = ch->ref;
    AnswerWith(
        link, [&] { return link->peripheral->Model().OnWrite(ref, value); }, std::move(report));
}

void SimHost::AnswerConfiguration(const LinkPtr& link, uint16_t cccdHandle, uint16_t valueHandle,
                                  uint16_t value) {
    AnswerReport report = [this, id = link->id, cccdHandle](const AttResult& result) {
        Report(HostMessageType::WriteConfirm,
               WriteConfirm{kConfigurationWriteKind, result.status, id, cccdHandle});
    };
    const auto* ch = link->table.ByCccdHandle(cccdHandle);
    // The CCCD must belong to the characteristic whose value handle comes with it; a CCCD of
    // another characteristic answers as an invalid handle.
    if (!ch || ch->valueHandle != valueHandle) {
        return Reply(link, Status(kAttInvalidHandle), std::move(report));
    }
    if (const uint16_t refusal = SecurityRefusal(*link, *ch)) {
        return Reply(link, Status(refusal), std::move(report));
    }
    // Stored before the model hears of it, so a notification it asks for from OnConfigured already
    // passes DeviceNotify's check; any 16-bit value is kept, not only the enabled bits.
    link->cccdValues[valueHandle] = value;
    const CharRef ref = ch->ref;
    AnswerWith(
        link,
        [&] {
            link->peripheral->Model().OnConfigured(ref, value);
            // The model cannot refuse a configuration: the answer is always a default result.
            return AttResult{};
        },
        std::move(report));
}

// Returns whether the notification was queued: false without an Up link, for a characteristic not
// in the table or without a CCCD, or when its CCCD has neither enabled bit.
bool SimHost::DeviceNotify(SimPeripheral& device, const CharRef& ch, std::vector<uint8_t> value) {
    const LinkPtr link = device.m_link;
    if (!link || link->state != SimLink::State::Up) return false;
    const auto* entry = link->table.Find(ch);
    if (!entry || entry->cccdHandle == 0) return false;
    const auto found = link->cccdValues.find(entry->valueHandle);
    if (found == link->cccdValues.end() || (found->second & kCccdEnabledBits) == 0) return false;
    // A notification has no response, so it goes out at the next connection event.
    OnLink(link, EventsMs(*link, 1), [this, handle = entry->valueHandle, value = std::move(value)] {
        Report(HostMessageType::ValueNotification, ValueNotification{handle, value});
    });
    return true;
}

}  // namespace mirelo::sim
