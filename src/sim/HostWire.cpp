/*
 * Encodes and decodes what crosses the host socket: addresses, strings, byte strings,
 * paired-device records and host reports. Each report record has a Put that writes its fields and
 * a Get that reads them back in the same order, so each pair must change together. A report goes
 * out as its type, the index of its alternative, and that alternative's fields. DecodeReport reads
 * the index and picks the matching Get, and HoldReport turns the decoded copy back into contents
 * the receiver can hand on. Decoders leave error detection to the ByteReader's Ok(), which callers
 * check after reading.
 */
#include "sim/HostWire.h"

#include <cstring>
#include <type_traits>
#include <utility>

namespace mirelo::sim::wire {

namespace {

// A count read from the peer, refused (and the reader failed) when not even `minBytes` per
// entry are left: a forged count never makes the reader loop or reserve beyond the frame.
size_t GetCount(ByteReader& in, size_t minBytes) {
    // Example: with 100 bytes left and 28 bytes per entry, at most 3 entries fit, so a count of 5
    // is refused and a count of 3 accepted.
    const uint32_t count = in.Le32();
    if (count > in.Remaining() / minBytes) {
        // Asking for one byte more than is left fails the reader, so the caller's later Ok() check
        // sees the frame as malformed; returning 0 makes the caller read no entries.
        in.Take(in.Remaining() + 1);
        return 0;
    }
    return count;
}

void PutUuid(ByteWriter& out, const BleUuid& uuid) {
    // Both values are written whatever the kind, so every UUID has the same fixed size, 20 bytes
    // by the minimums below.
    out.U8(uuid.kind).U8(uuid.reserved).Le16(uuid.value16).Append(uuid.value128);
}

BleUuid GetUuid(ByteReader& in) {
    BleUuid uuid;
    uuid.kind = in.U8();
    uuid.reserved = in.U8();
    uuid.value16 = in.Le16();
    const auto bytes = in.Take(uuid.value128.size());
    // On a short read no bytes come back and value128 keeps its default, with the reader already
    // failed.
    if (!bytes.empty()) std::memcpy(uuid.value128.data(), bytes.data(), bytes.size());
    return uuid;
}

// One function pair per record: Put writes every field, Get reads them back in order.

void Put(ByteWriter& out, uint32_t value) { out.Le32(value); }
// uint32_t is one of the report alternatives; this pair lets the generic report code treat it like
// the records.
void Get(ByteReader& in, uint32_t& value) { value = in.Le32(); }

void Put(ByteWriter& out, const AdvertisingReport& r) {
    PutAddress(out, r.address);
    // The name is optional: a presence byte of 1 is followed by the string, and 0 by nothing.
    out.Le16(r.flags).U8(r.name ? 1 : 0);
    if (r.name) PutString(out, *r.name);
    out.Le16(r.appearance);
}
void Get(ByteReader& in, AdvertisingReport& r) {
    r.address = GetAddress(in);
    r.flags = in.Le16();
    // Any nonzero presence byte is taken to mean a name follows.
    if (in.U8()) r.name = GetString(in);
    r.appearance = in.Le16();
}

void Put(ByteWriter& out, const ConnectConfirm& r) { out.Le16(r.status).Le32(r.connectionId); }
void Get(ByteReader& in, ConnectConfirm& r) {
    r.status = in.Le16();
    r.connectionId = in.Le32();
}

void Put(ByteWriter& out, const Disconnected& r) { out.Le16(r.source).Le16(r.reason); }
void Get(ByteReader& in, Disconnected& r) {
    r.source = in.Le16();
    r.reason = in.Le16();
}

void Put(ByteWriter& out, const PairingRemoved& r) { PutAddress(out, r.address); }
void Get(ByteReader& in, PairingRemoved& r) { r.address = GetAddress(in); }

void Put(ByteWriter& out, const JustWorksRequest& r) { PutAddress(out, r.address); }
void Get(ByteReader& in, JustWorksRequest& r) { r.address = GetAddress(in); }

void Put(ByteWriter& out, const BondingResult& r) {
    PutAddress(out, r.address);
    out.Le16(r.status);
}
void Get(ByteReader& in, BondingResult& r) {
    r.address = GetAddress(in);
    r.status = in.Le16();
}

void Put(ByteWriter& out, const EncryptionResult& r) { out.Le16(r.status); }
void Get(ByteReader& in, EncryptionResult& r) { r.status = in.Le16(); }

void Put(ByteWriter& out, const ConnParamUpdateRequest& r) {
    out.Le16(r.minInterval).Le16(r.maxInterval).Le16(r.slaveLatency);
    out.Le16(r.supervisionTimeout).Le16(r.requestId);
}
void Get(ByteReader& in, ConnParamUpdateRequest& r) {
    r.minInterval = in.Le16();
    r.maxInterval = in.Le16();
    r.slaveLatency = in.Le16();
    r.supervisionTimeout = in.Le16();
    r.requestId = in.Le16();
}

void Put(ByteWriter& out, const ConnParamsUpdated& r) {
    out.Le16(r.interval).Le16(r.slaveLatency).Le16(r.supervisionTimeout);
}
void Get(ByteReader& in, ConnParamsUpdated& r) {
    r.interval = in.Le16();
    r.slaveLatency = in.Le16();
    r.supervisionTimeout = in.Le16();
}

void Put(ByteWriter& out, const PasskeyDisplay& r) {
    PutAddress(out, r.address);
    out.Le32(r.passkey);
}
void Get(ByteReader& in, PasskeyDisplay& r) {
    r.address = GetAddress(in);
    r.passkey = in.Le32();
}

void Put(ByteWriter& out, const DatabaseDiscovered& r) {
    // Services, characteristics and descriptors each come after a 4-byte count of their own,
    // nested in that order.
    out.Le16(r.status).Le32(static_cast<uint32_t>(r.services.size()));
    for (const ServiceRecord& service : r.services) {
        PutUuid(out, service.uuid);
        out.Le16(service.startHandle).Le16(service.endHandle);
        out.Le32(static_cast<uint32_t>(service.characteristics.size()));
        for (const CharacteristicRecord& ch : service.characteristics) {
            PutUuid(out, ch.uuid);
            out.Le16(ch.declarationHandle).Le16(ch.valueHandle).U8(ch.properties);
            out.Le32(static_cast<uint32_t>(ch.descriptors.size()));
            for (const DescriptorRecord& descriptor : ch.descriptors) {
                PutUuid(out, descriptor.uuid);
                out.Le16(descriptor.handle);
            }
        }
    }
}
void Get(ByteReader& in, DatabaseDiscovered& r) {
    // The smallest encodings: a descriptor 22 bytes, a characteristic 29, a service 28.
    r.status = in.Le16();
    // A UUID takes 20 bytes, so a descriptor is 20 + 2, a characteristic 20 + 2 + 2 + 1 plus its
    // 4-byte count, and a service 20 + 2 + 2 plus its count. GetCount uses these minimums to bound
    // every count before the resize.
    r.services.resize(GetCount(in, 28));
    for (ServiceRecord& service : r.services) {
        service.uuid = GetUuid(in);
        service.startHandle = in.Le16();
        service.endHandle = in.Le16();
        service.characteristics.resize(GetCount(in, 29));
        for (CharacteristicRecord& ch : service.characteristics) {
            ch.uuid = GetUuid(in);
            ch.declarationHandle = in.Le16();
            ch.valueHandle = in.Le16();
            ch.properties = in.U8();
            ch.descriptors.resize(GetCount(in, 22));
            for (DescriptorRecord& descriptor : ch.descriptors) {
                descriptor.uuid = GetUuid(in);
                descriptor.handle = in.Le16();
            }
        }
    }
}

void Put(ByteWriter& out, const ReadConfirm& r) {
    out.Le16(r.status).Le32(r.connectionId).Le16(r.handle);
    PutBytes(out, r.value);
}
void Get(ByteReader& in, ReadConfirm& r) {
    r.status = in.Le16();
    r.connectionId = in.Le32();
    r.handle = in.Le16();
    // The value is length-prefixed, as PutBytes writes it.
    r.value = GetBytes(in);
}

void Put(ByteWriter& out, const WriteConfirm& r) {
    out.Le16(r.messageKind).Le16(r.status).Le32(r.connectionId).Le16(r.handle);
}
void Get(ByteReader& in, WriteConfirm& r) {
    r.messageKind = in.Le16();
    r.status = in.Le16();
    r.connectionId = in.Le32();
    r.handle = in.Le16();
}

void Put(ByteWriter& out, const ValueNotification& r) {
    out.Le16(r.handle);
    PutBytes(out, r.value);
}
void Get(ByteReader& in, ValueNotification& r) {
    r.handle = in.Le16();
    r.value = GetBytes(in);
}

// The alternative with index `index` of ReportRecord, read from `in`.
template <size_t I = 1>
void GetAlternative(ByteReader& in, size_t index, ReportRecord& record) {
    // The recursion stops past the last alternative, so an index out of range reads nothing;
    // DecodeReport has already refused such indexes.
    if constexpr (I < std::variant_size_v<ReportRecord>) {
        // The search starts at 1 because index 0 is monostate, which has no fields and stays as
        // DecodeReport set it.
        if (index != I) return GetAlternative<I + 1>(in, index, record);
        // emplace<I> replaces the record with a fresh alternative, and Get fills its fields from
        // in.
        Get(in, record.emplace<I>());
    }
}

}  // namespace

void PutAddress(ByteWriter& out, const BleAddress& a) {
    // The field order here is the order GetAddress reads them back.
    out.U8(a.type).U8(a.reserved1).Le16(a.nap).U8(a.uap).Append(a.reserved2).Le32(a.lap);
}

BleAddress GetAddress(ByteReader& in) {
    BleAddress a;
    a.type = in.U8();
    a.reserved1 = in.U8();
    a.nap = in.Le16();
    a.uap = in.U8();
    // The reserved array is filled one byte per read.
    for (uint8_t& byte : a.reserved2) byte = in.U8();
    a.lap = in.Le32();
    return a;
}

void PutString(ByteWriter& out, const std::string& text) {
    // The characters cross as a byte string: a 4-byte length, then the bytes with no terminator.
    PutBytes(out, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

std::string GetString(ByteReader& in) {
    // A length beyond what is left fails the reader, and callers then refuse the frame through
    // Ok().
    const auto bytes = in.Take(in.Le32());
    return {bytes.begin(), bytes.end()};
}

void PutBytes(ByteWriter& out, std::span<const uint8_t> bytes) {
    // The length goes first so that GetBytes knows how much to take.
    out.Le32(static_cast<uint32_t>(bytes.size())).Append(bytes);
}

std::vector<uint8_t> GetBytes(ByteReader& in) {
    const auto bytes = in.Take(in.Le32());
    return {bytes.begin(), bytes.end()};
}

void PutPairedDevice(ByteWriter& out, const PairedDeviceRecord& record) {
    PutAddress(out, record.address);
    // The name is a fixed-size array and crosses whole, trailing bytes included, with no length
    // prefix.
    out.Append({reinterpret_cast<const uint8_t*>(record.name), sizeof record.name});
    out.U8(record.reserved1).Le16(record.appearance).Append(record.reserved2);
}

PairedDeviceRecord GetPairedDevice(ByteReader& in) {
    PairedDeviceRecord record;
    record.address = GetAddress(in);
    const auto name = in.Take(sizeof record.name);
    // On a short read the name keeps its default contents, and the reader has failed.
    if (!name.empty()) std::memcpy(record.name, name.data(), name.size());
    record.reserved1 = in.U8();
    record.appearance = in.Le16();
    for (uint8_t& byte : record.reserved2) byte = in.U8();
    return record;
}

std::vector<uint8_t> EncodeReport(uint32_t type, const HostMessageContents& contents) {
    ByteWriter out;
    out.Le32(type);
    std::visit(
        [&](auto value) {
            using V = decltype(value);
            if constexpr (std::is_same_v<V, std::monostate>) {
                // Empty contents go out as index 0.
                out.U8(0);
            } else if constexpr (std::is_pointer_v<V>) {
                // A host that hands out no record sends nothing.
                out.U8(value ? static_cast<uint8_t>(contents.index()) : 0);
                // A null record goes out as index 0, which the receiver decodes as monostate.
                if (value) Put(out, *value);
            } else {
                // An alternative held by value is written right after its index.
                out.U8(static_cast<uint8_t>(contents.index()));
                Put(out, value);
            }
        },
        contents);
    return out.Take();
}

bool DecodeReport(std::span<const uint8_t> payload, uint32_t& type, ReportRecord& record) {
    ByteReader in(payload);
    type = in.Le32();
    const uint8_t index = in.U8();
    // An index past the last alternative is refused before any Get runs.
    if (!in.Ok() || index >= std::variant_size_v<ReportRecord>) return false;
    // Resetting means index 0 decodes as monostate and no earlier value survives.
    record = std::monostate{};
    GetAlternative(in, index, record);
    // Leftover bytes mean the layout did not match, so the report is refused.
    return in.Ok() && in.Remaining() == 0;
}

HostMessageContents HoldReport(HeldRecords& held, ReportRecord record) {
    return std::visit(
        [&](auto& value) -> HostMessageContents {
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, std::monostate> || std::is_same_v<V, uint32_t>) {
                // These carry no separate record, so they go into the contents unchanged.
                return value;
            } else {
                // Other records move into held, which keeps them alive and answers contents that
                // point to them, so the receiver sees the same shape the host sent.
                return held.Hold(std::move(value));
            }
        },
        record);
}

}  // namespace mirelo::sim::wire
