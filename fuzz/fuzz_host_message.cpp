// The connection manager's dispatch of host reports with arbitrary records. Each input starts a
// fresh manager on a FakeHost (with stored pairings of any names), registers the engines of a
// run (VM upgrade, bootloader, or both), and then delivers the reports and operator actions the
// input lists. Every record is built as a host builds it (the contents of each type are that
// type's record, lengths match the buffers), but every value a radio can send is allowed:
// names of any bytes and length, databases of any size with any UUIDs and handles, values of
// any length, any status, and types no host defines.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "FakeLink.h"
#include "FuzzInput.h"
#include "engine/bootloader/KeyDatabasePath.h"
#include "engine/bootloader/OtaUuids.h"
#include "engine/bootloader/VornikOTA.h"
#include "engine/vmupgrade/TALUVMUpgrade.h"
#include "image/ImageFileHandler.h"
#include "image/SampleImage.h"
#include "support/TempDir.h"

using namespace mirelo;
using mirelo::fuzz::FakeLink;
using mirelo::fuzz::FuzzInput;

namespace {

// Caps the value bytes drawn for read confirmations and notifications, so every generated value
// fits what a record can hold.
constexpr size_t kMaxAttributeValue = 512;  // the longest value ATT carries
constexpr size_t kMaxNameBytes = 248;       // the longest name a device can hold

// Report picks from this list on one flag; otherwise it casts any 32-bit number, which reaches its
// default case unless the number happens to equal one of these. Each entry here has its own case
// in Report.
constexpr HostMessageType kTypes[] = {HostMessageType::InitConfirm,
                                      HostMessageType::HostFailure,
                                      HostMessageType::AdvertisingReport,
                                      HostMessageType::ScanEnded,
                                      HostMessageType::ConnectConfirm,
                                      HostMessageType::Disconnected,
                                      HostMessageType::PairingRemoved,
                                      HostMessageType::JustWorksRequest,
                                      HostMessageType::BondingResult,
                                      HostMessageType::EncryptionResult,
                                      HostMessageType::ConnParamUpdateRequest,
                                      HostMessageType::ConnParamsUpdated,
                                      HostMessageType::PasskeyDisplay,
                                      HostMessageType::ScanStateChanged,
                                      HostMessageType::DatabaseDiscovered,
                                      HostMessageType::ReadConfirm,
                                      HostMessageType::WriteConfirm,
                                      HostMessageType::ValueNotification};

// Arming does nothing and nothing in this file calls the engine's timer, so timed steps of the VM
// upgrade engine never expire in this target.
struct Controller : IEngineTimer {
    void ArmEngineTimer(uint32_t /*periodMs*/) override {}
};

// The image the engines are given, written once per process.
struct World {
    // Lives as long as the static World, so the image written into it stays for the whole process.
    test::TempDir dir;
    // Members are initialized in declaration order, so dir must stay declared above this line: the
    // write needs the directory to exist already.
    std::string image = dir.Write("image.bin", SampleImage::Raw(40, 1)).string();
    std::string keyDatabase = test::KeyDatabasePath();
};

// An address: mostly one of a few, so that reports meet devices already listed.
BleAddress Address(FuzzInput& in) {
    BleAddress address;
    // On this branch only the lap varies, over 0 to 3, so pairings, advertising reports and
    // removals often name the same few devices.
    if (in.Flag()) {
        address.nap = 0x0002;
        address.uap = 0x5b;
        address.lap = in.Number<uint32_t>(0, 3);
    } else {
        address.nap = in.Number<uint16_t>();
        address.uap = in.Number<uint8_t>();
        address.lap = in.Number<uint32_t>(0, 0xFFFFFF);
    }
    // Type is 0 half the time and any byte otherwise, so one of the few addresses can also appear
    // with an unusual type.
    address.type = in.Flag() ? 0 : in.Number<uint8_t>();
    return address;
}

// A UUID the engines or the manager look for, or any other of either width.
BleUuid Uuid(FuzzInput& in) {
    // UUIDs of the vendor command service, the OTA services and characteristics, battery, generic
    // attribute and the client characteristic configuration descriptor (0x2902), so discovered
    // databases can hold what the engines and the manager search for.
    static const BleUuid kKnown[] = {BleUuid::From128(TALU_SERVICE_UUID),
                                     BleUuid::From128(TALU_COMMAND_UUID),
                                     BleUuid::From128(TALU_RESPONSE_UUID),
                                     OtaUuid(OTA_BOOTLOADER_SERVICE),
                                     OtaUuid(OTA_APPLICATION_SERVICE),
                                     OtaUuid(OTA_VERSION_CHAR),
                                     OtaUuid(OTA_CURRENT_APP_CHAR),
                                     OtaUuid(OTA_DATA_TRANSFER_CHAR),
                                     OtaUuid(OTA_TRANSFER_CONTROL_CHAR),
                                     OtaUuid(OTA_KEY_REQUEST_CHAR),
                                     OtaUuid(OTA_KEY_BLOCK_REQUEST_CHAR),
                                     BleUuid::From16(GATT_BATTERY_SERVICE),
                                     BleUuid::From16(GATT_BATTERY_LEVEL_CHAR),
                                     BleUuid::From16(GATT_GENERIC_ATTRIBUTE_SERVICE),
                                     BleUuid::From16(GATT_SERVICE_CHANGED_CHAR),
                                     BleUuid::From16(0x2902)};
    // Three cases: 0 a known UUID, 1 any 16-bit UUID, 2 any 128-bit UUID.
    switch (in.Number<int>(0, 2)) {
        case 0:
            return in.Pick(kKnown);
        case 1:
            return BleUuid::From16(in.Number<uint16_t>());
        default: {
            std::array<uint8_t, 16> bytes{};
            for (auto& byte : bytes) byte = in.Number<uint8_t>();
            return BleUuid::From128(bytes);
        }
    }
}

uint16_t Handle(FuzzInput& in) {
    // Half the time a handle in 0 to 0x40, so reads, writes and notifications can hit handles a
    // discovered database also uses; otherwise any 16-bit handle.
    return in.Flag() ? in.Number<uint16_t>(0, 0x40) : in.Number<uint16_t>();
}

DatabaseDiscovered Database(FuzzInput& in) {
    DatabaseDiscovered report;
    // Status is 0 unless the draw over 0 to 3 gives 0; only then is any 16-bit status drawn.
    report.status = in.Number<int>(0, 3) ? 0 : in.Number<uint16_t>();
    const auto services = in.Number<size_t>(0, 6);
    // Services and characteristics stop being added once the input runs out, so an exhausted input
    // does not keep producing records. There are at most 6 services with at most 8 characteristics
    // each.
    for (size_t s = 0; s < services && !in.Empty(); ++s) {
        // Braced initializers are evaluated left to right, so each field consumes input in a fixed
        // order. Plain function arguments would leave that order unspecified and make an input
        // replay differently.
        ServiceRecord service{Uuid(in), Handle(in), Handle(in), {}};
        const auto characteristics = in.Number<size_t>(0, 8);
        for (size_t c = 0; c < characteristics && !in.Empty(); ++c) {
            CharacteristicRecord characteristic{
                Uuid(in), Handle(in), Handle(in), in.Number<uint8_t>(), {}};
            // Up to 3 descriptors per characteristic, each a UUID and a handle.
            const auto descriptors = in.Number<size_t>(0, 3);
            for (size_t d = 0; d < descriptors; ++d) {
                characteristic.descriptors.push_back({Uuid(in), Handle(in)});
            }
            service.characteristics.push_back(std::move(characteristic));
        }
        report.services.push_back(std::move(service));
    }
    return report;
}

// One report of the input's choice, queued on the host.
void Report(FuzzInput& in, FakeHost& host) {
    // A flag chooses between a type from kTypes and an arbitrary cast value.
    const auto type =
        in.Flag() ? in.Pick(kTypes) : static_cast<HostMessageType>(in.Number<uint32_t>());
    // Each call draws a fresh status: 0 unless the draw over 0 to 3 gives 0, then any 16-bit
    // value.
    const auto status = [&in] {
        return in.Number<int>(0, 3) ? uint16_t{0} : in.Number<uint16_t>();
    };
    switch (type) {
        case HostMessageType::InitConfirm:
        case HostMessageType::HostFailure:
            // InitConfirm and HostFailure carry a plain value, either small (0 to 3) or any 32-bit
            // number.
            host.ReportValue(type, in.Flag() ? in.Number<uint32_t>(0, 3) : in.Number<uint32_t>());
            break;
        case HostMessageType::AdvertisingReport: {
            AdvertisingReport report;
            report.address = Address(in);
            report.flags = in.Number<uint16_t>();
            // The name is present only when the flag says so, with up to kMaxNameBytes of
            // arbitrary bytes.
            if (in.Flag()) report.name = in.Text(kMaxNameBytes);
            report.appearance = in.Number<uint16_t>();
            host.Report(type, report);
            break;
        }
        case HostMessageType::ScanEnded:
        case HostMessageType::ScanStateChanged:
            host.ReportNothing(type);
            break;
        case HostMessageType::ConnectConfirm:
            // The connection id is kept within 0 to 8, so it often matches a connection the
            // manager holds.
            host.Report(type, ConnectConfirm{status(), in.Number<uint32_t>(0, 8)});
            break;
        case HostMessageType::Disconnected:
            host.Report(type, Disconnected{in.Number<uint16_t>(), in.Number<uint16_t>()});
            break;
        case HostMessageType::PairingRemoved:
            host.Report(type, PairingRemoved{Address(in)});
            break;
        case HostMessageType::JustWorksRequest:
            host.Report(type, JustWorksRequest{Address(in)});
            break;
        case HostMessageType::BondingResult:
            host.Report(type, BondingResult{Address(in), status()});
            break;
        case HostMessageType::EncryptionResult:
            host.Report(type, EncryptionResult{status()});
            break;
        case HostMessageType::ConnParamUpdateRequest:
            host.Report(type, ConnParamUpdateRequest{in.Number<uint16_t>(), in.Number<uint16_t>(),
                                                     in.Number<uint16_t>(), in.Number<uint16_t>(),
                                                     in.Number<uint16_t>()});
            break;
        case HostMessageType::ConnParamsUpdated:
            host.Report(type, ConnParamsUpdated{in.Number<uint16_t>(), in.Number<uint16_t>(),
                                                in.Number<uint16_t>()});
            break;
        case HostMessageType::PasskeyDisplay:
            host.Report(type, PasskeyDisplay{Address(in), in.Number<uint32_t>()});
            break;
        case HostMessageType::DatabaseDiscovered:
            host.Report(type, Database(in));
            break;
        case HostMessageType::ReadConfirm:
            host.Report(type, ReadConfirm{status(), in.Number<uint32_t>(0, 8), Handle(in),
                                          in.Bytes(kMaxAttributeValue)});
            break;
        case HostMessageType::WriteConfirm:
            host.Report(type, WriteConfirm{in.Number<uint16_t>(), status(),
                                           in.Number<uint32_t>(0, 8), Handle(in)});
            break;
        case HostMessageType::ValueNotification:
            host.Report(type, ValueNotification{Handle(in), in.Bytes(kMaxAttributeValue)});
            break;
        default:
            // A type no host defines: with a plain value, or with nothing.
            if (in.Flag()) {
                host.ReportValue(type, in.Number<uint32_t>());
            } else {
                host.ReportNothing(type);
            }
            break;
    }
}

// One operator action on the connection manager or the engines, as a run makes them.
void Operate(FuzzInput& in, CBLEInterface& ble, std::vector<IOTAObject*>& engines) {
    // Eight actions: 0 to 6 as listed, and 7 falls to the default, which queues a read.
    switch (in.Number<int>(0, 7)) {
        case 0:
            ble.StartScan();
            break;
        case 1:
            // The empty check is needed because with no devices, size() - 1 would wrap around and
            // give a range far past the end.
            if (!ble.Devices().empty()) {
                ble.Connect(ble.Devices()[in.Number<size_t>(0, ble.Devices().size() - 1)]->address);
            }
            break;
        case 2:
            ble.CancelConnect();
            break;
        case 3:
            // Sets the disconnecting state directly, the way an operator's disconnect does.
            ble.SetState(ConnectionState::Disconnecting);
            break;
        case 4:
            if (!ble.Devices().empty()) {
                ble.RemovePairing(
                    ble.Devices()[in.Number<size_t>(0, ble.Devices().size() - 1)]->address);
            }
            break;
        case 5:
            // Every registered engine is started (or aborted in case 6), so with both engines
            // present both act on the same link.
            for (IOTAObject* engine : engines) engine->Start();
            break;
        case 6:
            for (IOTAObject* engine : engines) engine->Abort();
            break;
        default:
            ble.QueueRead(Handle(in));
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first call and kept for the process, so the image file is written only once.
    static const World world;
    FuzzInput in(data, size);

    // Everything an input can change is made afresh, so that no input depends on another.
    ImageFileHandler image(world.dir / "OTATmp.Img");
    image.SetPath(world.image);
    if (!image.Prepare()) std::abort();
    Controller controller;
    FakeLink link;
    // Between 0 and 3 pairings are stored on the fake host before it reports ready, so the manager
    // sees them when it handles InitConfirm.
    const auto pairings = in.Number<size_t>(0, 3);
    for (size_t i = 0; i < pairings; ++i) {
        PairedDeviceRecord record;
        record.address = Address(in);
        // Bytes are capped at the record's name size, so the copy never writes past record.name.
        const auto name = in.Bytes(PairedDeviceRecord::kNameBytes);
        std::copy(name.begin(), name.end(), record.name);
        record.appearance = in.Number<uint16_t>();
        link.host.pairedDevices.push_back(record);
    }
    // The host reports ready again, now with the stored pairings.
    link.host.ReportValue(HostMessageType::InitConfirm, 1);
    // Lets the manager handle the ready report before any engine is registered as a listener.
    link.Settle();

    // A bit mask: bit 0 adds the VM upgrade engine, bit 1 the bootloader engine, so 0 runs with no
    // engine and 3 with both.
    const auto which = in.Number<int>(0, 3);
    // The engines are declared after link, so they are destroyed before it, in reverse order of
    // declaration.
    std::optional<CTALUVMUpgrade> vmupgrade;
    std::optional<CVornikOTA> bootloader;
    std::vector<IOTAObject*> engines;
    // The VM upgrade engine is built with a minimum battery value of 0.
    if (which & 1) engines.push_back(&vmupgrade.emplace(controller, link.ble, image, 0));
    if (which & 2) engines.push_back(&bootloader.emplace(link.ble, image, world.keyDatabase));
    for (IOTAObject* engine : engines) link.ble.AddListener(*engine);

    while (!in.Empty()) {
        // Three draws in four deliver a report and one in four an operator action.
        if (in.Number<int>(0, 3)) {
            Report(in, link.host);
        } else {
            Operate(in, link.ble, engines);
        }
        // Settling after each step lets the manager and engines handle it before the next value is
        // drawn.
        link.Settle();
    }
    // Listeners are removed and settled before the engines go out of scope, so the manager keeps
    // no reference to a destroyed engine.
    for (IOTAObject* engine : engines) link.ble.RemoveListener(*engine);
    link.Settle();
    return 0;
}
