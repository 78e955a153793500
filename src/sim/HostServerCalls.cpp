// The calls a client of the host server makes, read from their frames and run on the host.

#include "sim/HostServer.h"

namespace mirelo::sim {

namespace {

// Signed arguments cross as 4 little-endian bytes whose bit pattern is taken as an int.
int Int(ByteReader& in) { return static_cast<int>(in.Le32()); }

}  // namespace

// Each case reads its arguments in the order the client wrote them, then calls the host through
// run. The answer already holds the sequence number; it gets the result as 4 bytes, followed by
// any data the call returns. Returning false writes no more and makes the caller close the
// connection.
bool HostServer::RunCall(MireloHost& host, wire::CallId call, ByteReader& in,
                         const HostReportSink& sink, ByteWriter& answer) {
    using wire::CallId;
    // Every call reads all its arguments first and runs only when they were whole.
    const auto run = [&](auto&& invoke) {
        // A short read fails the reader, and leftover bytes mean a wrong layout; in either case
        // the host is not called and nothing is answered.
        if (!in.Ok() || in.Remaining() != 0) return false;
        // Every result, negatives included, crosses as its 32-bit pattern.
        answer.Le32(static_cast<uint32_t>(invoke()));
        return true;
    };
    switch (call) {
        case CallId::Init: {
            // The Init answer carries the result followed by the 16-bit value the host returns
            // through its last argument.
            const int logFlag = Int(in);
            const int reserved = Int(in);
            uint16_t ignored = 0;
            if (!run([&] { return host.VornikBleHostInit(logFlag, reserved, ignored); })) {
                return false;
            }
            answer.Le16(ignored);
            return true;
        }
        case CallId::StartWnd:
            return run([&] { return host.VornikBleHostStartWnd(sink); });
        case CallId::Deinit:
            // The host's deinit gives no result, so 0 is answered.
            return run([&] {
                host.VornikBleHostDeinit();
                return 0;
            });
        case CallId::StartLEScan:
            return run([&] { return host.VornikBleHostStartLEScan(); });
        case CallId::StopLESearch:
            return run([&] { return host.VornikBleHostStopLESearch(); });
        case CallId::StopDeviceSearch:
            return run([&] { return host.VornikBleHostStopDeviceSearch(); });
        case CallId::SetConnectionParams: {
            // Declarators are initialized in order, so these six reads follow the wire order
            // scanInterval, scanWindow, minInterval, maxInterval, latency, timeout.
            const uint16_t scanInterval = in.Le16(), scanWindow = in.Le16();
            const uint16_t minInterval = in.Le16(), maxInterval = in.Le16();
            const uint16_t latency = in.Le16(), timeout = in.Le16();
            return run([&] {
                return host.VornikBleHostSetConnectionParams(scanInterval, scanWindow, minInterval,
                                                             maxInterval, latency, timeout);
            });
        }
        case CallId::Connect: {
            // The address is read field by field in the order PutAddress writes it.
            const BleAddress address = wire::GetAddress(in);
            return run([&] { return host.VornikBleHostConnect(address); });
        }
        case CallId::CancelConnect:
            return run([&] { return host.VornikBleHostCancelConnect(); });
        case CallId::Cancel:
            return run([&] { return host.VornikBleHostCancel(); });
        case CallId::Disconnect: {
            const uint32_t connectionId = in.Le32();
            return run([&] { return host.VornikBleHostDisconnect(connectionId); });
        }
        case CallId::UpdateConnectionParams: {
            // Wire order: the address, then six 16-bit values, from minInterval through maxEvent.
            const BleAddress address = wire::GetAddress(in);
            const uint16_t minInterval = in.Le16(), maxInterval = in.Le16();
            const uint16_t latency = in.Le16(), timeout = in.Le16();
            const uint16_t minEvent = in.Le16(), maxEvent = in.Le16();
            return run([&] {
                return host.VornikBleHostUpdateConnectionParams(
                    address, minInterval, maxInterval, latency, timeout, minEvent, maxEvent);
            });
        }
        case CallId::AcceptConnUpdate: {
            // Wire layout: a 4-byte connection id, a 2-byte request id, then a 4-byte int, 10
            // bytes in all.
            const uint32_t connectionId = in.Le32();
            const uint16_t requestId = in.Le16();
            const int reserved = Int(in);
            return run([&] {
                return host.VornikBleHostAcceptConnUpdate(connectionId, requestId, reserved);
            });
        }
        case CallId::ChangeSecurityLevel: {
            const int level = Int(in);
            return run([&] { return host.VornikBleHostChangeSecurityLevel(level); });
        }
        case CallId::SetEncryption: {
            const uint32_t connectionId = in.Le32();
            const int level = Int(in);
            return run([&] { return host.VornikBleHostSetEncryption(connectionId, level); });
        }
        case CallId::JustWorksResult: {
            const BleAddress address = wire::GetAddress(in);
            const int accept = Int(in);
            // Here the address comes first, then accept and bond as 4-byte ints.
            const int bond = Int(in);
            return run([&] { return host.VornikBleHostJustWorksResult(address, accept, bond); });
        }
        case CallId::PasskeyNotificationResult: {
            // Here accept comes before the address, unlike JustWorksResult; the client must write
            // them in this order.
            const int accept = Int(in);
            const BleAddress address = wire::GetAddress(in);
            return run(
                [&] { return host.VornikBleHostPasskeyNotificationResult(accept, address); });
        }
        case CallId::CancelBonding: {
            const BleAddress address = wire::GetAddress(in);
            return run([&] { return host.VornikBleHostCancelBonding(address); });
        }
        case CallId::Debond: {
            const BleAddress address = wire::GetAddress(in);
            return run([&] { return host.VornikBleHostDebond(address); });
        }
        case CallId::GetPairedDeviceList: {
            uint16_t count = 0;
            PairedDeviceRecord* records = nullptr;
            // run writes the result first; the host fills count and records through the
            // references.
            if (!run([&] { return host.VornikBleHostGetPairedDeviceList(count, records); })) {
                return false;
            }
            // The list crosses as a copy; the host's own is released at once.
            answer.Le16(records ? count : 0);
            // With no list the count is sent as 0, whatever the host left in count, so the client
            // reads no entries.
            if (records) {
                for (uint16_t i = 0; i < count; ++i) wire::PutPairedDevice(answer, records[i]);
                // Released only after every entry has been copied into the answer.
                host.VornikBleHostFreePairedDeviceList(records);
            }
            return true;
        }
        case CallId::UpdatePairedDeviceList: {
            const PairedDeviceRecord record = wire::GetPairedDevice(in);
            return run([&] { return host.VornikBleHostUpdatePairedDeviceList(record); });
        }
        case CallId::DiscoverDatabase: {
            const uint32_t connectionId = in.Le32();
            return run([&] { return host.VornikBleClientDiscoverDatabase(connectionId); });
        }
        case CallId::ReadCharByHandle: {
            const uint32_t connectionId = in.Le32();
            const uint16_t handle = in.Le16();
            return run([&] { return host.VornikBleClientReadCharByHandle(connectionId, handle); });
        }
        case CallId::WriteCfmCharByHandle: {
            const uint32_t connectionId = in.Le32();
            const uint16_t handle = in.Le16();
            const int reserved = Int(in);
            // The data is length-prefixed, and a length beyond what is left fails the reader, so
            // run then refuses the call.
            const std::vector<uint8_t> data = wire::GetBytes(in);
            // The host takes a 16-bit length, so data longer than 65535 bytes is refused rather
            // than truncated.
            if (data.size() > UINT16_MAX) return false;
            return run([&] {
                return host.VornikBleClientWriteCfmCharByHandle(connectionId, handle, reserved,
                                                                static_cast<uint16_t>(data.size()),
                                                                data.data());
            });
        }
        case CallId::WriteConfiguration: {
            const uint32_t connectionId = in.Le32();
            // Wire order: the CCCD handle, then the value handle, then the 16-bit value written to
            // the CCCD.
            const uint16_t cccdHandle = in.Le16(), valueHandle = in.Le16(), value = in.Le16();
            return run([&] {
                return host.VornikBleClientWriteConfiguration(connectionId, cccdHandle, valueHandle,
                                                              value);
            });
        }
        case CallId::DatabaseMayBeCached: {
            const uint32_t connectionId = in.Le32();
            // The bool crosses as 1 or 0 in the 4-byte result.
            return run([&] { return host.DatabaseMayBeCached(connectionId) ? 1 : 0; });
        }
    }
    // A CallId byte with no case above, such as 0 or one past DatabaseMayBeCached, is refused.
    return false;
}

}  // namespace mirelo::sim
