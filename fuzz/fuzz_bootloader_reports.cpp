// The bootloader engine's report handlers with arbitrary values and handles in the engine's
// states. Each input connects a fresh engine to a device whose database (application or
// bootloader service, with or without the version, key request, key block, battery and service
// changed characteristics) the input chooses, and then plays the device and the link as the
// input says: answers to the read in flight and confirmations of the write in flight (with any
// value or status, which carries the engine from state to state), notifications, reads and
// write confirmations on any handle, restarts and reconnections into either mode, the
// operator's abort, the start of the transfer and the removal of the pairing.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "FakeLink.h"
#include "FuzzInput.h"
#include "ble/ChallengeKey.h"
#include "engine/bootloader/FakePeer.h"
#include "engine/bootloader/KeyDatabasePath.h"
#include "engine/bootloader/VornikOTA.h"
#include "image/ImageFileHandler.h"
#include "image/SampleImage.h"
#include "support/TempDir.h"
#include "support/TestAes.h"

using namespace mirelo;
using mirelo::fuzz::FakeLink;
using mirelo::fuzz::FuzzInput;
using mirelo::test::PeerShape;

namespace {

constexpr size_t kMaxValue = 24;  // a little more than the 20 bytes of a value

constexpr uint16_t kHandles[] = {
    test::H_SERVICE_CHANGED, test::H_VERSION,     test::H_CURRENT_APP, test::H_DATA,
    test::H_KEY_REQUEST,     test::H_KEY_BLOCK,   test::H_CONTROL,     test::H_BATTERY,
    test::H_DATA_CCCD,       test::H_CONTROL_CCCD};

// The images a run may send, written once per process: an EEPROM image with a key section and
// a flash image.
struct Images {
    test::TempDir dir;
    std::vector<std::string> paths;

    Images() {
        paths.push_back(
            dir.Write("sample.img", SampleImage::Eeprom(SampleImage::kEepromMinimumWords + 4, 1))
                .string());
        paths.push_back(dir.Write("flash.xuv", SampleImage::Flash(30, 2)).string());
    }
};

PeerShape Shape(FuzzInput& in) {
    PeerShape shape;
    shape.bootloader = in.Flag();
    shape.version = in.Flag();
    shape.keyRequest = in.Flag();
    shape.keyBlock = in.Flag();
    shape.battery = in.Flag();
    shape.serviceChanged = in.Flag();
    return shape;
}

class Device {
public:
    Device(FakeLink& link, CVornikOTA& engine, const PeerShape& shape)
        : m_link(link), m_engine(engine), m_shape(shape) {}

    // One action chosen by the input.
    void Act(FuzzInput& in) {
        switch (in.Number<int>(0, 12)) {
            case 0:
                AnswerGood(in);
                break;
            case 1: {
                // The read in flight answered with any value, mostly with success.
                const uint16_t status = in.Number<int>(0, 3) ? 0 : in.Number<uint16_t>();
                Report(HostMessageType::ReadConfirm,
                       ReadConfirm{status, FakeLink::kConnection,
                                   FakeLink::HandleOf(Pending(kRead)), Value(in)});
                break;
            }
            case 2:
            case 3: {
                // The write in flight confirmed, mostly with success.
                const uint16_t status = in.Number<int>(0, 3) ? 0 : in.Number<uint16_t>();
                uint16_t handle = FakeLink::HandleOf(Pending(kConfigure));
                if (handle == 0) handle = FakeLink::HandleOf(Pending(kWrite));
                Report(HostMessageType::WriteConfirm,
                       WriteConfirm{0, status, FakeLink::kConnection, handle});
                break;
            }
            case 4:
                Report(HostMessageType::ValueNotification,
                       ValueNotification{Handle(in), Value(in)});
                break;
            case 5:
                Report(HostMessageType::ReadConfirm,
                       ReadConfirm{in.Number<uint16_t>(), FakeLink::kConnection, Handle(in),
                                   Value(in)});
                break;
            case 6:
                Report(HostMessageType::WriteConfirm,
                       WriteConfirm{in.Number<uint16_t>(), in.Number<uint16_t>(),
                                    FakeLink::kConnection, Handle(in)});
                break;
            case 7:
                m_link.Down(in.Number<uint16_t>());
                break;
            case 8:
                ComeBack(Shape(in));
                break;
            case 9:
                m_engine.Abort();
                break;
            case 10:
                m_engine.StartImageTransfer();
                break;
            default:
                Report(HostMessageType::PairingRemoved, PairingRemoved{m_link.device});
                break;
        }
        m_link.Settle();
    }

private:
    static constexpr const char* kRead = "VornikBleClientReadCharByHandle";
    static constexpr const char* kWrite = "VornikBleClientWriteCfmCharByHandle";
    static constexpr const char* kConfigure = "VornikBleClientWriteConfiguration";

    template <class R>
    void Report(HostMessageType type, R record) {
        m_link.host.Report(type, std::move(record));
    }

    std::optional<HostCall> Pending(const char* op) { return m_link.TakePending(op); }

    // The device comes back with `shape`: the connection manager connects as the engine asked,
    // or anew.
    void ComeBack(const PeerShape& shape) {
        m_shape = shape;
        auto services = test::PeerDatabase(shape);
        if (m_link.ble.State() == ConnectionState::Connecting) {
            Report(HostMessageType::ConnectConfirm, ConnectConfirm{0, FakeLink::kConnection});
            Report(HostMessageType::DatabaseDiscovered, DatabaseDiscovered{0, std::move(services)});
        } else {
            m_link.Up(std::move(services));
        }
    }

    // What a good device does with the read or write in flight (the values it tells come from
    // the input): a read answers a value of the length the characteristic holds, a write is
    // confirmed and then acted on. A key request is answered with the value asked for
    // (notified in application mode, held for the next read in the bootloader), a key block
    // request with the bytes asked for, and the switch into the bootloader (key request 0, or
    // application position 0) restarts the device in its bootloader.
    void AnswerGood(FuzzInput& in) {
        if (const auto read = Pending(kRead)) {
            const uint16_t handle = FakeLink::HandleOf(read);
            std::vector<uint8_t> value = handle == test::H_DATA && !m_held.empty()
                                             ? m_held
                                             : Bytes(in, handle == test::H_DATA ? 16 : 1);
            Report(HostMessageType::ReadConfirm,
                   ReadConfirm{0, FakeLink::kConnection, handle, std::move(value)});
            return;
        }
        if (const auto configure = Pending(kConfigure)) {
            Report(HostMessageType::WriteConfirm,
                   WriteConfirm{0, 0, FakeLink::kConnection, FakeLink::HandleOf(configure)});
            return;
        }
        const auto write = Pending(kWrite);
        if (!write) return;
        const uint16_t handle = FakeLink::HandleOf(write);
        Report(HostMessageType::WriteConfirm, WriteConfirm{0, 0, FakeLink::kConnection, handle});
        m_link.Settle();
        const std::vector<uint8_t> data = Written(*write);
        const bool switching = (handle == test::H_KEY_REQUEST || handle == test::H_CURRENT_APP) &&
                               data == std::vector<uint8_t>{0} && !m_shape.bootloader;
        if (switching) {
            m_link.Down();
            PeerShape bootloader = m_shape;
            bootloader.bootloader = true;
            ComeBack(bootloader);
        } else if (handle == test::H_KEY_REQUEST && data.size() == 1) {
            // By request number: 1 the address, 2 the crystal trim, others a root.
            static constexpr size_t kLengths[] = {0, 6, 2, 16};
            auto value = Bytes(in, kLengths[std::min<size_t>(data[0], 3)]);
            if (m_shape.bootloader) {
                m_held = std::move(value);
            } else {
                Report(HostMessageType::ValueNotification, ValueNotification{test::H_DATA, value});
            }
        } else if (handle == test::H_KEY_BLOCK && data.size() == 4) {
            Report(HostMessageType::ValueNotification,
                   ValueNotification{test::H_DATA, Bytes(in, std::min<size_t>(data[2], 20))});
        }
    }

    // The data bytes of a value write ("[01 02]").
    static std::vector<uint8_t> Written(const HostCall& call) {
        std::vector<uint8_t> bytes;
        const std::string& text = call.args.at(4);
        for (size_t i = 1; i + 1 < text.size(); i += 3) {
            bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        }
        return bytes;
    }

    static std::vector<uint8_t> Bytes(FuzzInput& in, size_t length) {
        std::vector<uint8_t> value(length);
        for (auto& byte : value) byte = in.Number<uint8_t>();
        return value;
    }

    // A handle of the device's database, mostly, or any other.
    static uint16_t Handle(FuzzInput& in) {
        return in.Flag() ? in.Pick(kHandles) : in.Number<uint16_t>();
    }
    // A value, mostly of a length the profile uses (a byte, a word, an address, a root).
    static std::vector<uint8_t> Value(FuzzInput& in) {
        static constexpr size_t kLengths[] = {1, 2, 6, 16, 20};
        if (in.Flag()) return in.Bytes(kMaxValue);
        return Bytes(in, in.Pick(kLengths));
    }

    FakeLink& m_link;
    CVornikOTA& m_engine;
    PeerShape m_shape;
    std::vector<uint8_t> m_held;  // the identity value a bootloader holds for the next read
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Images images;
    static const std::string keyDatabase = test::KeyDatabasePath();
    FuzzInput in(data, size);
    // Everything an input can change is made afresh, so that no input depends on another.
    ImageFileHandler image(images.dir / "OTATmp.Img");
    image.SetPath(in.Pick(std::span<const std::string>(images.paths)));
    if (!image.Prepare()) std::abort();
    const bool challenge = in.Flag();
    ChallengeKey::Block key{};
    if (challenge) {
        for (auto& byte : key) byte = in.Number<uint8_t>();
    }
    ChallengeKey::Shared().SetRoutine(test::TestAesEncrypt);
    ChallengeKey::Shared().SetKey(key);

    FakeLink link;
    const PeerShape shape = Shape(in);
    link.Up(test::PeerDatabase(shape));
    link.ForgetCalls();
    CVornikOTA engine(link.ble, image, keyDatabase);
    link.ble.AddListener(engine);
    if (engine.Start()) {
        engine.SetChallengeResponse(challenge ? 1 : 0);
        link.Settle();
        Device device(link, engine, shape);
        while (!in.Empty()) device.Act(in);
    }
    link.ble.RemoveListener(engine);
    link.Down();
    return 0;
}
