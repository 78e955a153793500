// Link security: encryption, bonding by Just Works or by a displayed passkey that the
// simulated operator types on the device, and the stored pairings.

#include <algorithm>

#include "sim/SimHost.h"
#include "sim/SimPeripheral.h"

namespace mirelo::sim {

namespace {
// Passkeys are taken modulo this, so each lies in 0 to 999999.
constexpr uint32_t kPasskeyRange = 1000000;  // six decimal digits
}  // namespace

int SimHost::VornikBleHostChangeSecurityLevel(int /*level*/) {
    // The simulated devices choose their pairing method themselves; a level asks nothing more.
    return m_started ? 1 : 0;
}

// Encrypts without bonding when the link is already encrypted, the device asks no security, or the
// adapter already stores its pairing; otherwise a bonding starts, which encrypts when it
// completes.
int SimHost::VornikBleHostSetEncryption(uint32_t connectionId, int /*level*/) {
    const LinkPtr link = FindLink(connectionId);
    if (!m_started || !link || link->state == SimLink::State::Closed) return 0;
    // A lost link never answers; a bonding under way ends in an encryption of its own.
    if (link->state == SimLink::State::Lost || link->pairing) return 1;
    const PeripheralConfig& config = link->peripheral->Config();
    if (link->encrypted || config.security == Security::None ||
        m_adapter.Pairings().Contains(config.address)) {
        Encrypt(link);
    } else {
        StartPairing(link);
    }
    return 1;
}

void SimHost::Encrypt(const LinkPtr& link) {
    OnLink(link, EventsMs(*link, 2), [this, link] {
        // OnEncrypted reaches the model only on the first encryption and only if the link is still
        // Up; the report goes out every time.
        const bool first = !link->encrypted;
        link->encrypted = true;
        if (first && link->state == SimLink::State::Up) link->peripheral->Model().OnEncrypted();
        Report(HostMessageType::EncryptionResult, EncryptionResult{ATT_SUCCESS});
    });
}

void SimHost::StartPairing(const LinkPtr& link) {
    const PeripheralConfig& config = link->peripheral->Config();
    SimLink::Pairing pairing;
    pairing.method = config.security;
    // Every bonding takes a fresh attempt number across all links, so a late operator entry for an
    // earlier bonding is ignored.
    pairing.attempt = ++m_pairingAttempts;
    const BleAddress address = config.address;
    if (pairing.method == Security::Passkey) {
        // The generator has a fixed seed, so a host shows the same passkey sequence on every run.
        pairing.passkey = m_passkeys() % kPasskeyRange;
        OnLink(link, EventsMs(*link, 2), [this, address, passkey = pairing.passkey] {
            Report(HostMessageType::PasskeyDisplay, PasskeyDisplay{address, passkey});
        });
    } else {
        OnLink(link, EventsMs(*link, 2), [this, address] {
            Report(HostMessageType::JustWorksRequest, JustWorksRequest{address});
        });
    }
    link->pairing = pairing;
}

SimHost::LinkPtr SimHost::PairingLink(const BleAddress& address) const {
    const LinkPtr link = FindLinkTo(address);
    return link && link->state == SimLink::State::Up && link->pairing ? link : nullptr;
}

int SimHost::VornikBleHostJustWorksResult(BleAddress address, int accept, int bond) {
    const LinkPtr link = PairingLink(address);
    // Only a link whose bonding uses Just Works takes this answer; accepted without bond, the link
    // is encrypted but nothing is stored.
    if (!m_started || !link || link->pairing->method != Security::JustWorks) return 0;
    if (accept) {
        CompletePairing(link, bond != 0);
    } else {
        FailPairing(link, kBondDeclined);
    }
    return 1;
}

int SimHost::VornikBleHostPasskeyNotificationResult(int accept, BleAddress address) {
    const LinkPtr link = PairingLink(address);
    if (!m_started || !link || link->pairing->method != Security::Passkey) return 0;
    // Accepting only starts the operator's delay; with operatorTypesAfterMs empty nothing types
    // the passkey and the bonding stays open until it is cancelled.
    if (!accept) {
        FailPairing(link, kBondDeclined);
    } else if (m_settings.operatorTypesAfterMs) {
        // The passkey is on the screen now; the operator reads it and types it on the device.
        Later(*m_settings.operatorTypesAfterMs,
              [this, link, attempt = link->pairing->attempt] { OperatorTypes(link, attempt); });
    }
    return 1;
}

void SimHost::OperatorTypes(const LinkPtr& link, uint64_t attempt) {
    // Stale entries are dropped: the link is no longer Up, its bonding ended, or a newer bonding
    // took its place.
    if (link->state != SimLink::State::Up || !link->pairing || link->pairing->attempt != attempt) {
        return;
    }
    // Each remaining mistake fails this bonding with a wrong passkey; the entry for a later
    // bonding may then be right.
    if (m_operatorMistakesLeft > 0) {
        --m_operatorMistakesLeft;
        FailPairing(link, kBondWrongPasskey);
        return;
    }
    CompletePairing(link, true);
}

int SimHost::VornikBleHostCancelBonding(BleAddress address) {
    const LinkPtr link = PairingLink(address);
    if (!m_started || !link) return 0;
    FailPairing(link, kBondCancelled);
    return 1;
}

void SimHost::CompletePairing(const LinkPtr& link, bool bond) {
    // Cleared at once, so further answers or a cancel for this address return 0.
    link->pairing.reset();
    const PeripheralConfig& config = link->peripheral->Config();
    PairedDeviceRecord record;
    record.address = config.address;
    record.SetName(config.name.value_or(""));
    record.appearance = config.appearance;
    // The pairing is stored when its result is reported, not when the bonding completes; the
    // encryption sent after it comes on the link behind the result.
    OnLink(link, EventsMs(*link, 2), [this, record, bond] {
        if (bond) m_adapter.Pairings().Put(record);
        Report(HostMessageType::BondingResult, BondingResult{record.address, ATT_SUCCESS});
    });
    Encrypt(link);
}

void SimHost::FailPairing(const LinkPtr& link, uint16_t status) {
    link->pairing.reset();
    // A failure is reported one event on and leaves the link unencrypted.
    OnLink(link, EventsMs(*link, 1), [this, address = link->peripheral->Config().address, status] {
        Report(HostMessageType::BondingResult, BondingResult{address, status});
    });
}

int SimHost::VornikBleHostDebond(BleAddress address) {
    if (!m_started || !m_adapter.Pairings().Remove(address)) return 0;
    // The report arrives through the loop, after the call has returned.
    Later(0, [this, address] { Report(HostMessageType::PairingRemoved, PairingRemoved{address}); });
    return 1;
}

int SimHost::VornikBleHostGetPairedDeviceList(uint16_t& count, PairedDeviceRecord*& records) {
    if (!m_started) return 0;
    const auto& stored = m_adapter.Pairings().Records();
    count = static_cast<uint16_t>(stored.size());
    // An empty store gives count 0 and a null list; the caller hands any list back to
    // VornikBleHostFreePairedDeviceList, whose delete[] matches this new[].
    records = stored.empty() ? nullptr : new PairedDeviceRecord[stored.size()];
    std::copy(stored.begin(), stored.end(), records);
    return 1;
}

void SimHost::VornikBleHostFreePairedDeviceList(PairedDeviceRecord* records) { delete[] records; }

int SimHost::VornikBleHostUpdatePairedDeviceList(const PairedDeviceRecord& record) {
    // Returns 0 when the store's Update refuses the record.
    return m_started && m_adapter.Pairings().Update(record) ? 1 : 0;
}

}  // namespace mirelo::sim
