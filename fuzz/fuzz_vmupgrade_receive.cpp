// The VM upgrade engine's receive path with arbitrary values in every engine state. Each input
// starts a fresh engine on a fresh link to a device with the vendor command service, replays
// as many steps of a good device's run as its first value says (which carries the engine to
// any of its states), and then plays the device as the rest of the input says: arbitrary
// notifications (raw, or well framed with arbitrary contents) on the response handle or any
// other, confirmations of the writes in flight, timer expiries, the operator's abort, link
// drops and reconnections, and further good steps.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "FakeLink.h"
#include "FuzzInput.h"
#include "engine/vmupgrade/TALUVMUpgrade.h"
#include "image/ImageFileHandler.h"
#include "image/SampleImage.h"
#include "support/TaluService.h"
#include "support/TempDir.h"

using namespace mirelo;
using mirelo::fuzz::FakeLink;
using mirelo::fuzz::FuzzInput;

namespace {

constexpr uint16_t kResponse = test::TaluHandles::kResponse;
constexpr size_t kMaxPacket = 24;  // a little more than the 20 bytes a notification holds

std::vector<ServiceRecord> TaluDatabase() { return {test::TaluService()}; }

std::vector<uint8_t> Packet(uint16_t command, std::vector<uint8_t> payload = {}) {
    std::vector<uint8_t> packet{TALU_VENDOR_ID >> 8, TALU_VENDOR_ID & 0xFF,
                                static_cast<uint8_t>(command >> 8),
                                static_cast<uint8_t>(command & 0xFF)};
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}
std::vector<uint8_t> Message(uint8_t opcode, std::vector<uint8_t> payload = {}) {
    std::vector<uint8_t> message{opcode, static_cast<uint8_t>(payload.size() >> 8),
                                 static_cast<uint8_t>(payload.size())};
    message.insert(message.end(), payload.begin(), payload.end());
    return Packet(TALU_CMD_VM_UPGRADE_CONTROL, message);
}
std::vector<uint8_t> Ack(uint16_t command) { return Packet(TALU_ACK_FLAG | command, {0}); }

// One thing a good device and its link do in a run.
struct Step {
    enum Kind { ConfirmWrite, Timer, Notify, LinkDown, LinkUp } kind;
    std::vector<uint8_t> packet = {};
};

// A good device's run with a 13-byte image: notification set-up, connect, register, sync,
// start, a request for five bytes and one for the rest after skipping two, validation with one
// back-off, transfer complete, restart, and after the reconnection resume, commit and completion.
const std::vector<Step>& GoodRun() {
    static const std::vector<Step> steps = [] {
        const std::vector<Step> open = {
            {Step::ConfirmWrite},  // response CCCD
            {Step::ConfirmWrite},  // status CCCD
            {Step::Timer},         // VM upgrade connect goes out
            {Step::Notify, Ack(TALU_CMD_VM_UPGRADE_CONNECT)},
            {Step::Notify, Ack(TALU_CMD_REGISTER_NOTIFICATION)},
        };
        const auto sync = [](uint8_t resumePoint) {
            return Step{Step::Notify,
                        Message(UPGRADE_SYNC_CFM, {resumePoint, 0x12, 0x34, 0x56, 0x78, 3})};
        };
        const Step startCfm{Step::Notify, Message(UPGRADE_START_CFM, {0, 0x0E, 0x74})};
        const Step controlAck{Step::Notify, Ack(TALU_CMD_VM_UPGRADE_CONTROL)};

        std::vector<Step> run = open;
        run.push_back(sync(VMU_RESUME_FROM_START));
        run.push_back(startCfm);
        // Five bytes, then the rest after skipping two.
        run.push_back({Step::Notify, Message(UPGRADE_DATA_BYTES_REQ, {0, 0, 0, 5, 0, 0, 0, 0})});
        run.push_back(controlAck);
        run.push_back({Step::Notify, Message(UPGRADE_DATA_BYTES_REQ, {0, 0, 0, 0, 0, 0, 0, 2})});
        run.push_back(controlAck);
        run.push_back({Step::Notify, Message(UPGRADE_IS_VALIDATION_DONE_CFM, {0x01, 0xF4})});
        run.push_back({Step::Timer});
        run.push_back({Step::Notify, Message(UPGRADE_TRANSFER_COMPLETE_IND)});
        run.push_back(controlAck);
        run.push_back({Step::LinkDown});
        run.push_back({Step::LinkUp});
        run.insert(run.end(), open.begin(), open.end());
        run.push_back(sync(VMU_RESUME_AFTER_TRANSFER));
        run.push_back(startCfm);
        run.push_back({Step::Notify, Message(UPGRADE_COMMIT_REQ)});
        run.push_back({Step::Notify, Message(UPGRADE_COMPLETE_IND)});
        run.push_back({Step::Notify, Ack(TALU_CMD_VM_UPGRADE_DISCONNECT)});
        return run;
    }();
    return steps;
}

// The images a run may send, written once per process: the 13-byte one the good run is laid
// out for, and others around the 12-byte data chunk, a larger one and an XUV flash image.
struct Images {
    test::TempDir dir;
    std::vector<std::string> paths;

    Images() {
        const std::pair<std::string, std::string> files[] = {
            {"raw13.bin", SampleImage::Raw(13, 1)},
            {"raw1.bin", SampleImage::Raw(1, 2)},
            {"raw12.bin", SampleImage::Raw(12, 3)},
            {"raw100.bin", SampleImage::Raw(100, 4)},
            {"flash.xuv", SampleImage::Flash(20, 5)}};
        for (const auto& [name, content] : files)
            paths.push_back(dir.Write(name, content).string());
    }
};

// The controller's part: the engine timer is armed by the engine and fired by the input.
struct Controller : IEngineTimer {
    void ArmEngineTimer(uint32_t /*periodMs*/) override {}
};

class Device {
public:
    Device(FakeLink& link, CTALUVMUpgrade& engine) : m_link(link), m_engine(engine) {}

    void Play(const Step& step) {
        switch (step.kind) {
            case Step::ConfirmWrite:
                ConfirmWrite(0);
                break;
            case Step::Timer:
                m_engine.OnTimer();
                break;
            case Step::Notify:
                Notify(kResponse, step.packet);
                break;
            case Step::LinkDown:
                m_link.Down();
                break;
            case Step::LinkUp:
                LinkUp();
                break;
        }
        m_link.Settle();
    }

    // One action chosen by the input.
    void Act(FuzzInput& in) {
        switch (in.Number<int>(0, 9)) {
            case 0:
                Notify(kResponse, in.Bytes(kMaxPacket));
                break;
            case 1:
                Notify(kResponse, FramedPacket(in));
                break;
            case 2:
                Notify(in.Number<uint16_t>(), in.Bytes(kMaxPacket));
                break;
            case 3:
                ConfirmWrite(in.Flag() ? 0 : in.Number<uint16_t>());
                break;
            case 4:
                m_link.host.Report(HostMessageType::WriteConfirm,
                                   WriteConfirm{in.Number<uint16_t>(), in.Number<uint16_t>(),
                                                FakeLink::kConnection, in.Number<uint16_t>()});
                break;
            case 5:
                m_engine.OnTimer();
                break;
            case 6:
                m_engine.Abort();
                break;
            case 7:
                m_link.Down(in.Number<uint16_t>());
                break;
            case 8:
                LinkUp();
                break;
            default:
                if (m_next < GoodRun().size()) Play(GoodRun()[m_next++]);
                break;
        }
        m_link.Settle();
    }

    size_t m_next = 0;  // the next step of the good run

private:
    void Notify(uint16_t handle, std::vector<uint8_t> value) {
        m_link.host.Report(HostMessageType::ValueNotification,
                           ValueNotification{handle, std::move(value)});
    }

    // Confirms the write in flight, the configuration write if there is one.
    void ConfirmWrite(uint16_t status) {
        uint16_t handle =
            FakeLink::HandleOf(m_link.TakePending("VornikBleClientWriteConfiguration"));
        if (handle == 0) {
            handle = FakeLink::HandleOf(m_link.TakePending("VornikBleClientWriteCfmCharByHandle"));
        }
        m_link.host.Report(HostMessageType::WriteConfirm,
                           WriteConfirm{0, status, FakeLink::kConnection, handle});
    }

    // The device comes back: the connection manager connects as the engine asked, or anew.
    void LinkUp() {
        if (m_link.ble.State() == ConnectionState::Connecting) {
            m_link.host.Report(HostMessageType::ConnectConfirm,
                               ConnectConfirm{0, FakeLink::kConnection});
            m_link.host.Report(HostMessageType::DatabaseDiscovered,
                               DatabaseDiscovered{0, TaluDatabase()});
        } else {
            m_link.Up(TaluDatabase());
        }
    }

    // A packet with the channel's header: a VM upgrade control message or a VM upgrade event,
    // whose length field agrees with the payload unless the input says otherwise, or an
    // acknowledgement of one of the host's commands with 0 to 2 bytes of status.
    static std::vector<uint8_t> FramedPacket(FuzzInput& in) {
        static constexpr uint16_t kAcks[] = {
            TALU_CMD_VM_UPGRADE_CONNECT, TALU_CMD_VM_UPGRADE_DISCONNECT,
            TALU_CMD_VM_UPGRADE_CONTROL, TALU_CMD_REGISTER_NOTIFICATION};
        if (in.Flag()) return Packet(TALU_ACK_FLAG | in.Pick(kAcks), in.Bytes(2));
        const bool event = in.Flag();
        const auto opcode = in.Number<uint8_t>(0, UPGRADE_VARIANT_CFM + 1);
        const auto payload = in.Flag() ? in.Bytes(12) : Fields(in);
        const size_t length = in.Flag() ? in.Number<uint16_t>() : payload.size();
        std::vector<uint8_t> message;
        if (event) message.push_back(TALU_EVENT_VMUP);
        message.insert(message.end(),
                       {opcode, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
        message.insert(message.end(), payload.begin(), payload.end());
        return Packet(event ? TALU_CMD_EVENT_NOTIFICATION : TALU_CMD_VM_UPGRADE_CONTROL, message);
    }

    // Up to three big-endian numbers of the widths the messages use (a byte, 16 and 32 bits),
    // each small (as offsets, lengths and statuses mostly are) or any.
    static std::vector<uint8_t> Fields(FuzzInput& in) {
        std::vector<uint8_t> payload;
        const auto count = in.Number<int>(0, 3);
        for (int i = 0; i < count; ++i) {
            const int bytes = 1 << in.Number<int>(0, 2);
            const uint32_t value = in.Flag() ? in.Number<uint32_t>(0, 32) : in.Number<uint32_t>();
            for (int b = bytes - 1; b >= 0; --b)
                payload.push_back(static_cast<uint8_t>(value >> (8 * b)));
        }
        return payload;
    }

    FakeLink& m_link;
    CTALUVMUpgrade& m_engine;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Images images;
    FuzzInput in(data, size);
    // Everything an input can change is made afresh, so that no input depends on another.
    ImageFileHandler image(images.dir / "OTATmp.Img");
    image.SetPath(in.Pick(std::span<const std::string>(images.paths)));
    if (!image.Prepare()) std::abort();
    const int32_t minBatteryMv = in.Flag() ? in.Number<int32_t>() : 0;
    const auto replay = in.Number<size_t>(0, GoodRun().size());

    FakeLink link;
    link.Up(TaluDatabase());
    link.ForgetCalls();
    Controller controller;
    CTALUVMUpgrade engine(controller, link.ble, image, minBatteryMv);
    link.ble.AddListener(engine);
    if (engine.Start()) {
        Device device(link, engine);
        while (device.m_next < replay) device.Play(GoodRun()[device.m_next++]);
        while (!in.Empty()) device.Act(in);
    }
    link.ble.RemoveListener(engine);
    link.Down();
    return 0;
}
