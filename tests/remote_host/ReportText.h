/*
 * Turns a report into flat text that carries every field, so two copies of the same report, one
 * sent by the host and one received, can be compared as strings. Of writes the message type and
 * the variant index of the contents, then visits the variant. A uint32_t is written as a number, a
 * non-null pointer has its record written by the matching Put, and any other alternative adds
 * nothing. The private helpers append numbers, addresses, byte runs and UUIDs to m_out, each
 * number followed by a comma.
 */
#pragma once

#include <string>
#include <type_traits>
#include <variant>

#include "ble/HostReports.h"
#include "core/BleAddress.h"

namespace mirelo::test {

// Every field of a report's contents as text, so that a copy can be compared with what the
// host sent.
class ReportText {
public:
    // For a type of 5 holding the plain value 7 at index 1, the text is "5,1:7,". A null pointer
    // gives only the type and the index.
    static std::string Of(uint32_t type, const HostMessageContents& contents) {
        ReportText text;
        text.Num(type);
        text.m_out += std::to_string(contents.index()) + ":";
        std::visit(
            [&](auto value) {
                using V = decltype(value);
                if constexpr (std::is_same_v<V, uint32_t>) {
                    text.Num(value);
                } else if constexpr (std::is_pointer_v<V>) {
                    if (value) text.Put(*value);
                }
            },
            contents);
        return text.m_out;
    }

private:
    void Num(uint64_t value) { m_out += std::to_string(value) + ","; }
    void Addr(const BleAddress& a) {
        // Reserved fields are written too, so copies that differ in any byte of the address give
        // different text.
        for (uint64_t v :
             {a.type, a.reserved1, a.uap, a.reserved2[0], a.reserved2[1], a.reserved2[2]}) {
            Num(v);
        }
        Num(a.nap);
        Num(a.lap);
    }
    // Brackets bound the run, so an empty value shows as "[]" and the number after it cannot be
    // read as part of it.
    void Bytes(const std::vector<uint8_t>& bytes) {
        m_out += "[";
        for (uint8_t b : bytes) Num(b);
        m_out += "]";
    }
    void Uuid(const BleUuid& u) {
        Num(u.kind);
        Num(u.reserved);
        Num(u.value16);
        // All 16 bytes of value128 are written whatever the kind is.
        for (uint8_t b : u.value128) Num(b);
    }

    void Put(const AdvertisingReport& r) {
        Addr(r.address);
        Num(r.flags);
        // A missing name gives none, while an empty one gives '', so the two stay apart.
        m_out += r.name ? "'" + *r.name + "'," : "none,";
        Num(r.appearance);
    }
    void Put(const ConnectConfirm& r) {
        Num(r.status);
        Num(r.connectionId);
    }
    void Put(const Disconnected& r) {
        Num(r.source);
        Num(r.reason);
    }
    void Put(const PairingRemoved& r) { Addr(r.address); }
    void Put(const JustWorksRequest& r) { Addr(r.address); }
    void Put(const BondingResult& r) {
        Addr(r.address);
        Num(r.status);
    }
    void Put(const EncryptionResult& r) { Num(r.status); }
    void Put(const ConnParamUpdateRequest& r) {
        for (uint64_t v :
             {r.minInterval, r.maxInterval, r.slaveLatency, r.supervisionTimeout, r.requestId}) {
            Num(v);
        }
    }
    void Put(const ConnParamsUpdated& r) {
        Num(r.interval);
        Num(r.slaveLatency);
        Num(r.supervisionTimeout);
    }
    void Put(const PasskeyDisplay& r) {
        Addr(r.address);
        Num(r.passkey);
    }
    void Put(const DatabaseDiscovered& r) {
        Num(r.status);
        for (const auto& s : r.services) {
            // Braces close each service, characteristic and descriptor, so an item moved under
            // another parent changes the text.
            m_out += "{";
            Uuid(s.uuid);
            Num(s.startHandle);
            Num(s.endHandle);
            for (const auto& c : s.characteristics) {
                m_out += "{";
                Uuid(c.uuid);
                Num(c.declarationHandle);
                Num(c.valueHandle);
                Num(c.properties);
                for (const auto& d : c.descriptors) {
                    m_out += "{";
                    Uuid(d.uuid);
                    Num(d.handle);
                    m_out += "}";
                }
                m_out += "}";
            }
            m_out += "}";
        }
    }
    void Put(const ReadConfirm& r) {
        Num(r.status);
        Num(r.connectionId);
        Num(r.handle);
        Bytes(r.value);
    }
    void Put(const WriteConfirm& r) {
        Num(r.messageKind);
        Num(r.status);
        Num(r.connectionId);
        Num(r.handle);
    }
    void Put(const ValueNotification& r) {
        Num(r.handle);
        Bytes(r.value);
    }

    std::string m_out;
};

}  // namespace mirelo::test
