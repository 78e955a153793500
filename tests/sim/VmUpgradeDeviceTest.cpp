/*
 * Drives a VmUpgradeDevice through the host's side of the upgrade protocol by hand and checks
 * every packet it sends back. FakePort stands in for the radio: it collects notifications,
 * disconnects, restarts and transfer dumps, and runs delayed tasks only when a test calls
 * AdvanceBy. The fixture builds packets with Command, Send and Ack. It reads the device's output
 * through Sent, which renders and clears it, or through Pending, which peeks without clearing.
 * These are chained into OpenSession, ServeData and TransferImage. Parameterised suites cover
 * request plans, refusals, start statuses, error indications and wrong-length messages, and single
 * tests cover the other fault knobs and the restart, resume and commit path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sim/TaluPacket.h"
#include "sim/VmUpgradeDevice.h"
#include "sim/VmUpgradeMessage.h"

namespace mirelo::sim {

// Lets gtest print a Request as [bytes, offset] when a comparison of request lists fails. It sits
// in mirelo::sim so that gtest finds it by argument-dependent lookup.
void PrintTo(const VmUpgradeSettings::Request& request, std::ostream* os) {
    *os << "[" << request.bytes << ", " << request.offset << "]";
}

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Message = VmUpgradeMessage;
using Request = VmUpgradeSettings::Request;

constexpr uint16_t kConnect = TaluPacket::VM_UPGRADE_CONNECT;
constexpr uint16_t kDisconnect = TaluPacket::VM_UPGRADE_DISCONNECT;
constexpr uint16_t kControl = TaluPacket::VM_UPGRADE_CONTROL;
constexpr uint16_t kRegister = TaluPacket::REGISTER_NOTIFICATION;
// The sync id every session here sends. The sync confirmation echoes it, so it shows up as 12 34
// 56 78 in the expected packets.
const std::vector<uint8_t> kSyncId = {0x12, 0x34, 0x56, 0x78};

// Formats bytes as upper-case two-digit hex separated by single spaces. For example {0x0A, 0xF4}
// gives "0A F4", and an empty span gives an empty string.
std::string Hex(std::span<const uint8_t> bytes) {
    std::string text;
    for (uint8_t byte : bytes) {
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02X", byte);
        text += (text.empty() ? "" : " ") + std::string(digits);
    }
    return text;
}

// A packet the device sent, readable: "ack 0640 00" for an acknowledgement, "14: 00 12 ..." for
// an upgrade message sent as an event notification ("ctl 14: ..." as a control packet),
// "badframe ..." when its length field is wrong.
std::string Describe(const std::vector<uint8_t>& bytes) {
    TaluPacket packet;
    // Anything that fails to parse as a packet, or that carries another vendor id, is shown whole
    // as raw hex.
    if (!TaluPacket::Parse(bytes, packet) || packet.vendor != TaluPacket::VENDOR_ID) {
        return "raw " + Hex(bytes);
    }
    char command[8];
    // The command is printed with the acknowledgement flag cleared, so the acknowledgement of the
    // connect command shows as 0640, the same number as the command itself.
    std::snprintf(command, sizeof command, "%04X", packet.command & ~TaluPacket::ACK_FLAG);
    if (packet.command & TaluPacket::ACK_FLAG) {
        return "ack " + std::string(command) + (packet.payload.empty() ? "" : " ") +
               Hex(packet.payload);
    }
    std::span<const uint8_t> framed = packet.payload;
    std::string kind = "ctl ";
    // An event notification whose first payload byte is the upgrade event carries an upgrade
    // message after that byte and is shown without a prefix. A control packet carries the message
    // directly and gets "ctl ". Any other command is shown raw.
    if (packet.command == TaluPacket::EVENT_NOTIFICATION && !framed.empty() &&
        framed[0] == TaluPacket::EVENT_VM_UPGRADE) {
        framed = framed.subspan(1);
        kind.clear();
    } else if (packet.command != kControl) {
        return "raw " + Hex(bytes);
    }
    Message message;
    // A message whose length field disagrees with its payload fails Message::Parse. Its bytes are
    // kept so the test can see the bad frame, as in "badframe 14 00 06 ..." in the wrong-length
    // cases.
    if (!Message::Parse(framed, message)) return kind + "badframe " + Hex(framed);
    // The opcode is printed on its own, and any payload follows after a colon, so a message with
    // no payload reads just "0B".
    return kind + Hex(std::vector<uint8_t>{message.opcode}) +
           (message.payload.empty() ? "" : ": " + Hex(message.payload));
}

// Settings with a request plan and no validation back-off.
VmUpgradeSettings Plan(std::vector<Request> plan) {
    VmUpgradeSettings settings;
    settings.requestPlan = std::move(plan);
    // With zero rounds the first validation request is answered with the transfer complete
    // indication rather than a back-off, which is what the plan tests expect.
    settings.validationRounds = 0;
    return settings;
}

// Byte i is i*7+1 truncated to eight bits, so a slice taken from the wrong offset differs from the
// expected one. Byte 0 is 1, byte 1 is 8 and byte 100 is 189.
std::vector<uint8_t> Image(size_t size) {
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 7 + 1);
    return image;
}

// Copies image[begin, end). The caller keeps begin <= end <= image.size().
std::vector<uint8_t> Slice(const std::vector<uint8_t>& image, size_t begin, size_t end) {
    return {image.begin() + static_cast<ptrdiff_t>(begin),
            image.begin() + static_cast<ptrdiff_t>(end)};
}

// The radio of one device: records what the device sends and asks for, and runs its delayed
// tasks on a clock of its own.
class FakePort : public DevicePort {
public:
    // One call to Restart, stamped with the fake clock time it happened at.
    struct RestartCall {
        uint64_t at = 0;
        uint32_t downtimeMs = 0;
        bool advertiseAgain = false;
    };
    struct Dump {
        std::vector<uint8_t> bytes;
        nlohmann::json report;
    };

    // Every notification must go to the response characteristic. The value is recorded for Sent
    // and Pending to read, and the send always reports success.
    bool Notify(const CharRef& ch, std::vector<uint8_t> value) override {
        EXPECT_TRUE(ch == VmUpgradeDevice::ResponseChar());
        sent.push_back(std::move(value));
        return true;
    }
    void Disconnect(uint8_t reason) override { disconnects.push_back(reason); }
    void Restart(uint32_t downtimeMs, bool advertiseAgain) override {
        restarts.push_back({now, downtimeMs, advertiseAgain});
    }
    // Tasks are keyed by their due time. The multimap keeps tasks due at the same time in the
    // order they were added.
    void After(uint32_t delayMs, std::function<void()> task) override {
        m_tasks.emplace(now + delayMs, std::move(task));
    }
    void RequestConnParamUpdate(uint16_t, uint16_t, uint16_t, uint16_t) override {}
    // The link always reports connected and unencrypted. Link changes reach the device only
    // through OnConnected and OnDisconnected calls made by the tests.
    bool Connected() const override { return true; }
    bool Encrypted() const override { return false; }
    // The report text is parsed so tests can compare it as JSON, independent of key order and
    // spacing.
    void DumpTransfer(const std::vector<uint8_t>& bytes, const std::string& reportJson) override {
        dumps.push_back({bytes, nlohmann::json::parse(reportJson)});
    }

    // Moves the clock on by `ms`, running the tasks due on the way in time order.
    void AdvanceBy(uint64_t ms) {
        // begin() is re-read on each pass because a task may schedule more tasks through After. A
        // task that falls due within the window runs in the same call, even if another task added
        // it.
        const uint64_t until = now + ms;
        while (!m_tasks.empty() && m_tasks.begin()->first <= until) {
            // The task is moved out and erased before it runs, so a task that calls After cannot
            // disturb the entry being run.
            auto task = std::move(m_tasks.begin()->second);
            // The clock is set to the task's due time first. Delays that a task schedules
            // therefore count from when it ran, not from the start of the advance.
            now = m_tasks.begin()->first;
            m_tasks.erase(m_tasks.begin());
            task();
        }
        // AdvanceBy(0) therefore runs exactly the tasks already due at the current time, such as a
        // zero-delay disconnect.
        now = until;
    }

    // Everything the device did, in order. Tests read and clear these directly.
    std::vector<std::vector<uint8_t>> sent;
    std::vector<uint8_t> disconnects;
    std::vector<RestartCall> restarts;
    std::vector<Dump> dumps;
    uint64_t now = 0;

private:
    std::multimap<uint64_t, std::function<void()>> m_tasks;
};

// Plays the host's side of the protocol by hand.
class VmUpgradeDeviceTest : public ::testing::Test {
protected:
    // Builds a fresh device from the settings, attaches it to the fake port and reports the link
    // as connected. Tests call this once before sending anything.
    void Start(VmUpgradeSettings settings = {}) {
        device = std::make_unique<VmUpgradeDevice>(std::move(settings));
        device->Attach(port);
        device->OnConnected();
    }

    // Every host packet goes to the command characteristic. The returned AttResult carries the ATT
    // status, the noResponse flag and any extra delay the device asks for.
    AttResult Write(const std::vector<uint8_t>& bytes) {
        return device->OnWrite(VmUpgradeDevice::CommandChar(), bytes);
    }
    AttResult Command(uint16_t command, std::vector<uint8_t> payload = {}) {
        TaluPacket packet;
        packet.command = command;
        packet.payload = std::move(payload);
        return Write(packet.Bytes());
    }
    // Wraps an upgrade message in a control packet, the way a host sends upgrade messages.
    AttResult Send(uint8_t opcode, std::vector<uint8_t> payload = {}) {
        return Command(kControl, Message{opcode, std::move(payload)}.Bytes());
    }
    // The host's acknowledgement of the device's last upgrade message.
    void Ack(uint8_t status) { Command(kControl | TaluPacket::ACK_FLAG, {status}); }

    // What the device sent since the last call.
    std::vector<std::string> Sent() {
        // Rendering through Describe and then clearing port.sent means each call returns only what
        // arrived since the previous call. This is how the tests split the device's output per
        // host step.
        std::vector<std::string> described;
        for (const auto& packet : port.sent) described.push_back(Describe(packet));
        port.sent.clear();
        return described;
    }

    // The last upgrade message with `opcode` among the packets not yet taken by Sent().
    std::optional<Message> Pending(uint8_t opcode) const {
        // Searches newest first, so after several requests the latest one is returned. Only event
        // notifications are examined, and subspan(1) skips the event-type byte in front of the
        // message, so messages sent as control packets are not found.
        for (auto it = port.sent.rbegin(); it != port.sent.rend(); ++it) {
            TaluPacket packet;
            Message message;
            if (TaluPacket::Parse(*it, packet) &&
                packet.command == TaluPacket::EVENT_NOTIFICATION &&
                Message::Parse(std::span(packet.payload).subspan(1), message) &&
                message.opcode == opcode) {
                return message;
            }
        }
        return std::nullopt;
    }

    // Connect, register, sync and start, each answer acknowledged by the host.
    void OpenSession() {
        Command(kConnect);
        Command(kRegister, {TaluPacket::EVENT_VM_UPGRADE});
        Send(Message::SYNC_REQ, kSyncId);
        // Each Ack answers the device's latest upgrade message: first the sync confirmation, then
        // the start confirmation.
        Ack(0);
        Send(Message::START_REQ);
        Ack(0);
        // Drops everything sent so far, so the caller's first Sent() starts clean.
        Sent();
    }

    // Serves the device's data requests from `image` as a host does: it acknowledges each
    // request, moves its read position on by the start offset (refusing with 5 an offset
    // beyond the image), and sends the bytes in packets of at most 12 with the flag set on the
    // one that reaches the end. Every data packet must be acknowledged with 0. Ends when the
    // device asks for nothing more; answers the requests seen.
    std::vector<Request> ServeData(const std::vector<uint8_t>& image, bool ignoreOffsets = false) {
        std::vector<Request> requests;
        size_t position = 0;
        // The loop ends when the last data packet prompts no new request. The Sent() call below
        // clears the request just found, so the next pass only sees a request sent in reply to
        // this one.
        while (std::optional<Message> message = Pending(Message::DATA_BYTES_REQ)) {
            Sent();
            // The request payload is the byte count as four big-endian bytes, followed by the
            // start offset. The host here treats a count of 0 as the rest of the image.
            const Request request{TaluPacket::ReadBe(std::span(message->payload).first(4)),
                                  TaluPacket::ReadBe(std::span(message->payload).subspan(4))};
            requests.push_back(request);
            // An offset that would move the read position past the image is refused with 5 and
            // nothing is sent, and the device is expected to follow with a new request. For
            // example, plan {10, 100} on a 50-byte image yields a refusal and then {0, 0}.
            if (position + request.offset > image.size()) {
                Ack(5);
                continue;
            }
            Ack(0);
            // With ignoreOffsets the host keeps sending from where it stopped, which lets a test
            // show the device noticing the mismatch.
            if (!ignoreOffsets) position += request.offset;
            size_t left = request.bytes == 0 ? image.size() : request.bytes;
            bool last = false;
            while (left > 0 && !last) {
                // Each packet holds at most 12 bytes, never more than the request still wants and
                // never past the image end. For example, a 30-byte image served to {0, 0} goes out
                // as 12, 12 and 6 bytes, with the last one flagged.
                const size_t n = std::min({size_t{12}, left, image.size() - position});
                last = position + n == image.size();
                // The first payload byte is the last-packet flag. It is 1 only on the packet that
                // reaches the image end.
                std::vector<uint8_t> payload{last ? uint8_t{1} : uint8_t{0}};
                payload.insert(payload.end(), image.begin() + static_cast<ptrdiff_t>(position),
                               image.begin() + static_cast<ptrdiff_t>(position + n));
                Send(Message::DATA, payload);
                // The device's acknowledgement of the data packet is checked and taken off the
                // front. Any new request stays in port.sent for Pending.
                EXPECT_EQ(Describe(port.sent.at(0)), "ack 0642 00");
                port.sent.erase(port.sent.begin());
                position += n;
                left -= n;
            }
        }
        return requests;
    }

    // A whole session from connect up to the transfer complete indication.
    void TransferImage(const std::vector<uint8_t>& image) {
        OpenSession();
        Send(Message::START_DATA_REQ);
        ServeData(image);
        // Two validation requests cover the default of one validation round: the first is answered
        // with a back-off, the second with the transfer complete indication.
        for (int round = 0; round < 2; ++round) {
            Send(Message::IS_VALIDATION_DONE_REQ);
            Ack(0);
        }
        Sent();
    }

    FakePort port;
    std::unique_ptr<VmUpgradeDevice> device;
};

// The command characteristic takes writes and has no client configuration descriptor. The response
// characteristic and the third characteristic both have one, so the host can subscribe to them.
TEST_F(VmUpgradeDeviceTest, OffersTheCommandServiceWithTwoNotifyingCharacteristics) {
    Start();
    const std::vector<ServiceLayout> services = device->Services();
    ASSERT_EQ(services.size(), 1u);
    ASSERT_EQ(services[0].characteristics.size(), 3u);
    const CharacteristicLayout& command = services[0].characteristics[0];
    EXPECT_TRUE((CharRef{services[0].uuid, command.uuid} == VmUpgradeDevice::CommandChar()));
    EXPECT_TRUE(command.properties & PROP_WRITE);
    EXPECT_FALSE(command.hasCccd);
    const CharacteristicLayout& response = services[0].characteristics[1];
    EXPECT_TRUE((CharRef{services[0].uuid, response.uuid} == VmUpgradeDevice::ResponseChar()));
    EXPECT_TRUE(response.hasCccd);
    EXPECT_TRUE(services[0].characteristics[2].hasCccd);
    // The text form 00001100-d102-11e1-9b23-00025b00a5a5, least significant byte first.
    EXPECT_EQ(Hex(services[0].uuid.value128), "A5 A5 00 5B 02 00 23 9B E1 11 02 D1 00 11 00 00");
}

// Walks a full upgrade of a 30-byte image. The first link ends with the transfer complete response
// and a scheduled restart. The second link resumes at point 3, answers in-progress and commit, and
// only then dumps the transfer. The raw hex at the start pins the packet form before the test
// relies on Describe.
TEST_F(VmUpgradeDeviceTest, FullSessionThroughRestartResumePointThreeAndCommit) {
    Start();
    const std::vector<uint8_t> image = Image(30);

    Command(kConnect);
    // Registering 0x12 makes the device send upgrade messages as event notifications, as the
    // unprefixed "14:" entries later show.
    Command(kRegister, {0x12});
    EXPECT_EQ(Hex(port.sent.at(0)), "00 0A 86 40 00");
    EXPECT_EQ(Hex(port.sent.at(1)), "00 0A C0 01 00");
    Sent();
    Send(Message::SYNC_REQ, kSyncId);
    EXPECT_EQ(Hex(port.sent.at(0)), "00 0A 86 42 00");
    EXPECT_EQ(Hex(port.sent.at(1)), "00 0A 40 03 12 14 00 06 00 12 34 56 78 03");
    Sent();
    Ack(0);
    Send(Message::START_REQ);
    EXPECT_THAT(Sent(), ElementsAre("ack 0642 00", "02: 00 0E 74"));  // 3700 mV
    Ack(0);
    Send(Message::START_DATA_REQ);
    EXPECT_THAT(ServeData(image), ElementsAre(Request{0, 0})) << "one request for the whole image";
    // Three chunks, because the 30 bytes arrived as data packets of 12, 12 and 6.
    EXPECT_EQ(device->Chunks(), 3u);

    Send(Message::IS_VALIDATION_DONE_REQ);
    EXPECT_THAT(Sent(), ElementsAre("ack 0642 00", "17: 01 F4"));  // back-off 500 ms
    Ack(0);
    Send(Message::IS_VALIDATION_DONE_REQ);
    EXPECT_THAT(Sent(), ElementsAre("ack 0642 00", "0B"));
    Ack(0);
    Send(Message::TRANSFER_COMPLETE_RES, {0});
    EXPECT_THAT(Sent(), ElementsAre("ack 0642 00"));
    // The restart fires exactly kRestartDelayMs after the transfer complete response, and not a
    // millisecond earlier.
    port.AdvanceBy(VmUpgradeDevice::kRestartDelayMs - 1);
    EXPECT_THAT(port.restarts, IsEmpty());
    port.AdvanceBy(1);
    ASSERT_EQ(port.restarts.size(), 1u);
    EXPECT_EQ(port.restarts[0].downtimeMs, VmUpgradeDevice::kRestartDowntimeMs);
    EXPECT_TRUE(port.restarts[0].advertiseAgain);
    device->OnDisconnected();
    EXPECT_THAT(port.dumps, IsEmpty()) << "the upgrade waits for its commit";
    // The pending upgrade keeps how far it got. The sync confirmation on the next link reports
    // this 3 as its first byte.
    EXPECT_EQ(device->ResumePoint(), 3);

    device->OnConnected();
    Command(kConnect);
    Command(kRegister, {0x12});
    Send(Message::SYNC_REQ, kSyncId);
    // On the new link the sync confirmation starts with resume point 03 instead of 00, followed by
    // the same sync id and protocol version 03.
    EXPECT_THAT(Sent(),
                ElementsAre("ack 0640 00", "ack 4001 00", "ack 0642 00", "14: 03 12 34 56 78 03"));
    Ack(0);
    Send(Message::START_REQ);
    EXPECT_THAT(Sent(), ElementsAre("ack 0642 00", "02: 00 0E 74"));
    Ack(0);
    // In a resumed session the host answers the in-progress indication instead of starting data
    // again. Each host response is acknowledged and then answered by the device's next message.
    Send(Message::IN_PROGRESS_RES, {0});
    EXPECT_THAT(Sent(), ElementsAre("ack 0642 00", "0F"));
    Ack(0);
    Send(Message::COMMIT_RES, {0});
    EXPECT_THAT(Sent(), ElementsAre("ack 0642 00", "12"));
    Ack(0);
    Command(kDisconnect);
    EXPECT_THAT(Sent(), ElementsAre("ack 0641 00"));

    // The received image, the dump and its report appear only after the commit, and the resume
    // point is cleared back to 0.
    EXPECT_EQ(device->Received(), image);
    EXPECT_TRUE(device->ReceivedWhatItAskedFor(image));
    EXPECT_EQ(device->ResumePoint(), 0);
    ASSERT_EQ(port.dumps.size(), 1u);
    EXPECT_EQ(port.dumps[0].bytes, image);
    EXPECT_EQ(port.dumps[0].report,
              nlohmann::json::parse(R"({"method": "vmupgrade", "outcome": "complete",
                  "completedTransfers": 1, "bytes": 30, "chunks": 3,
                  "resumePointUsed": 3})"));
    using Ack = VmUpgradeDevice::HostAck;
    // Lists every device message the host acknowledged, with its status, in send order across both
    // links. Data packets come from the host and do not appear here.
    EXPECT_THAT(device->HostAcks(),
                ElementsAre(Ack{0x14, 0}, Ack{0x02, 0}, Ack{0x03, 0}, Ack{0x17, 0}, Ack{0x0B, 0},
                            Ack{0x14, 0}, Ack{0x02, 0}, Ack{0x0F, 0}, Ack{0x12, 0}));
}

// Without a register command the sync confirmation goes out as a control packet. The third packet
// carries command 0642, like the host's own control writes, rather than an event notification.
TEST_F(VmUpgradeDeviceTest, UnregisteredHostGetsUpgradeMessagesAsControlPackets) {
    Start();
    Command(kConnect);
    Send(Message::SYNC_REQ, kSyncId);
    EXPECT_EQ(Hex(port.sent.at(2)), "00 0A 06 42 14 00 06 00 12 34 56 78 03");
}

struct PlanCase {
    const char* name;
    std::vector<Request> plan;
    size_t imageSize;
    std::vector<Request> requests;                  // the requests the device sends
    std::vector<std::pair<size_t, size_t>> ranges;  // the image ranges it receives
};

class VmUpgradeDevicePlanTest : public VmUpgradeDeviceTest,
                                public ::testing::WithParamInterface<PlanCase> {};

// Offsets in a request count from where the previous request ended. With plan {{30, 0}, {10, 5}}
// on 60 bytes, the device receives 0..30, then 35..45 after skipping 5, and then asks {0, 0} for
// the rest, 45..60.
TEST_P(VmUpgradeDevicePlanTest, RequestsFollowThePlanWithOffsetsFromThePreviousEnd) {
    const PlanCase& c = GetParam();
    Start(Plan(c.plan));
    const std::vector<uint8_t> image = Image(c.imageSize);
    OpenSession();
    Send(Message::START_DATA_REQ);
    EXPECT_EQ(ServeData(image), c.requests);

    std::vector<uint8_t> expected;
    for (const auto& [begin, end] : c.ranges) {
        const std::vector<uint8_t> part = Slice(image, begin, end);
        expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(device->Received(), expected);
    // AskedFor(image) rebuilds from the image what the requests should have delivered. Matching
    // Received shows the host honoured each offset.
    EXPECT_EQ(device->AskedFor(image), expected);
    EXPECT_TRUE(device->ReceivedWhatItAskedFor(image));
    Send(Message::IS_VALIDATION_DONE_REQ);
    EXPECT_THAT(Sent(), ElementsAre("ack 0642 00", "0B")) << "the last packet ended the data";
}

// An empty plan asks once for everything. A request that ends on the image end, or runs past it,
// ends the transfer without a final {0, 0}, because the last-packet flag was already sent. A
// refused offset is dropped and followed by {0, 0}. {0, 8} asks for the whole rest after skipping
// 8 bytes.
INSTANTIATE_TEST_SUITE_P(
    Plans, VmUpgradeDevicePlanTest,
    ::testing::Values(
        PlanCase{"EmptyPlanAsksForTheWholeImage", {}, 50, {{0, 0}}, {{0, 50}}},
        PlanCase{"PartialRequestsThenTheRest",
                 {{30, 0}, {10, 5}},
                 60,
                 {{30, 0}, {10, 5}, {0, 0}},
                 {{0, 30}, {35, 45}, {45, 60}}},
        PlanCase{"RequestEndingExactlyAtTheImageEnd", {{24, 0}}, 24, {{24, 0}}, {{0, 24}}},
        PlanCase{"RequestPastTheEndStopsAtTheEnd",
                 {{12, 0}, {100, 4}},
                 30,
                 {{12, 0}, {100, 4}},
                 {{0, 12}, {16, 30}}},
        PlanCase{"RefusedOffsetIsSkipped", {{10, 100}}, 50, {{10, 100}, {0, 0}}, {{0, 50}}},
        PlanCase{"WholeRestWithAnOffset", {{0, 8}}, 40, {{0, 8}}, {{8, 40}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Plan {12, 0} then {12, 88} means bytes 0..12 and 100..112 of a 200-byte image. The host here
// ignores the 88 and sends 12..24, so what was received differs from AskedFor, whose second part
// is image 100..112.
TEST_F(VmUpgradeDeviceTest, TellsWhenTheHostIgnoredTheStartOffsets) {
    Start(Plan({{12, 0}, {12, 100 - 12}}));
    const std::vector<uint8_t> image = Image(200);
    OpenSession();
    Send(Message::START_DATA_REQ);
    ServeData(image, /*ignoreOffsets=*/true);
    EXPECT_FALSE(device->ReceivedWhatItAskedFor(image));
    EXPECT_EQ(Slice(device->AskedFor(image), 12, 24), Slice(image, 100, 112));
}

// Host messages the device refuses, and how.
struct RefusalCase {
    const char* name;
    bool session;  // VM upgrade connection open and start confirmed
    // The raw bytes written to the command characteristic: vendor id, then command, then payload.
    // reply lists what Describe shows for the device's answers.
    std::vector<uint8_t> packet;
    std::vector<std::string> reply;
};

class VmUpgradeDeviceRefusalTest : public VmUpgradeDeviceTest,
                                   public ::testing::WithParamInterface<RefusalCase> {};

// Every refusal is a successful ATT write. The refusal lives in the acknowledgement status, and no
// refused data byte is stored.
TEST_P(VmUpgradeDeviceRefusalTest, AnswersWithTheStatusOfTheFault) {
    const RefusalCase& c = GetParam();
    Start(Plan({{10, 0}}));
    // The session variant reaches the data stage with one 10-byte request acknowledged, so data
    // packets are expected and refusals that depend on state can be told apart.
    if (c.session) {
        OpenSession();
        Send(Message::START_DATA_REQ);
        Ack(0);
        Sent();
    }
    EXPECT_EQ(Write(c.packet).status, ATT_SUCCESS);
    EXPECT_EQ(Sent(), c.reply);
    EXPECT_THAT(device->Received(), IsEmpty());
}

// Builds a control packet by hand, so a test can send message bytes that Message would not
// produce, such as a length field that disagrees with the payload.
std::vector<uint8_t> Control(std::vector<uint8_t> message) {
    std::vector<uint8_t> packet{0x00, 0x0A, 0x06, 0x42};
    packet.insert(packet.end(), message.begin(), message.end());
    return packet;
}

// Before the connect command, upgrade messages and disconnect get 06, as do start-data, sync and
// commit in the wrong state. A register for another event gets 05, an unknown command or opcode
// gets 01, and a malformed message gets 05. Another vendor id, or a packet too short to hold a
// command, gets no answer at all. The data cases refuse a missing flag, a flag of 2, and 11 bytes
// against a 10-byte request.
INSTANTIATE_TEST_SUITE_P(
    Messages, VmUpgradeDeviceRefusalTest,
    ::testing::Values(
        RefusalCase{"UpgradeMessageBeforeConnect",
                    false,
                    Control({0x13, 0, 4, 1, 2, 3, 4}),
                    {"ack 0642 06"}},
        RefusalCase{"DisconnectBeforeConnect", false, {0x00, 0x0A, 0x06, 0x41}, {"ack 0641 06"}},
        RefusalCase{
            "RegisterOfAnotherEvent", false, {0x00, 0x0A, 0x40, 0x01, 0x13}, {"ack 4001 05"}},
        RefusalCase{"UnknownCommand", false, {0x00, 0x0A, 0x01, 0x23}, {"ack 0123 01"}},
        RefusalCase{"ForeignVendor", false, {0x00, 0x0B, 0x06, 0x40}, {}},
        RefusalCase{"ShortPacket", false, {0x00, 0x0A, 0x06}, {}},
        RefusalCase{"LengthFieldDisagrees", true, Control({0x16, 0, 5, 0}), {"ack 0642 05"}},
        RefusalCase{"UnknownOpcode", true, Control({0x09, 0, 0}), {"ack 0642 01"}},
        RefusalCase{"StartDataInWrongState", true, Control({0x15, 0, 0}), {"ack 0642 06"}},
        RefusalCase{
            "SyncWhileTransferring", true, Control({0x13, 0, 4, 1, 2, 3, 4}), {"ack 0642 06"}},
        RefusalCase{"DataWithoutFlag", true, Control({0x04, 0, 0}), {"ack 0642 05"}},
        RefusalCase{"DataWithBadFlag", true, Control({0x04, 0, 2, 2, 9}), {"ack 0642 05"}},
        RefusalCase{"MoreDataThanRequested",
                    true,
                    Control({0x04, 0, 12, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}),
                    {"ack 0642 05"}},
        RefusalCase{"CommitWhileTransferring", true, Control({0x10, 0, 1, 0}), {"ack 0642 06"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Writes to the response characteristic fail with ATT status 3 and produce no packet.
TEST_F(VmUpgradeDeviceTest, RefusesWritesToOtherCharacteristics) {
    Start();
    const CharRef response = VmUpgradeDevice::ResponseChar();
    EXPECT_EQ(device->OnWrite(response, {0x00, 0x0A, 0x06, 0x40}).status, 3);
    EXPECT_THAT(Sent(), IsEmpty());
}

// Abort is confirmed and the partial transfer is dumped as aborted with its 3 bytes. Later data is
// refused with 06, and a later link loss adds no second report.
TEST_F(VmUpgradeDeviceTest, AbortConfirmsAndEndsTheTransfer) {
    Start();
    OpenSession();
    Send(Message::START_DATA_REQ);
    Ack(0);
    Send(Message::DATA, {0, 1, 2, 3});
    Sent();
    Send(Message::ABORT_REQ);
    EXPECT_THAT(Sent(), ElementsAre("ack 0642 00", "08"));
    ASSERT_EQ(port.dumps.size(), 1u);
    EXPECT_EQ(port.dumps[0].report["outcome"], "aborted");
    EXPECT_EQ(port.dumps[0].report["bytes"], 3);
    Send(Message::DATA, {0, 4});
    EXPECT_THAT(Sent(), ElementsAre("ack 0642 06"));
    device->OnDisconnected();
    EXPECT_EQ(port.dumps.size(), 1u) << "reported once";
}

// Losing the link mid-data ends that transfer with a disconnected report. Once a later transfer
// has reached its restart, links that come and go leave the upgrade pending, and the next sync
// confirmation reports resume point 3.
TEST_F(VmUpgradeDeviceTest, LinkLostDuringTheDataEndsTheTransferButNotAPendingCommit) {
    Start();
    OpenSession();
    Send(Message::START_DATA_REQ);
    Ack(0);
    Send(Message::DATA, {0, 1, 2});
    device->OnDisconnected();
    ASSERT_EQ(port.dumps.size(), 1u);
    EXPECT_EQ(port.dumps[0].report["outcome"], "disconnected");
    EXPECT_EQ(port.dumps[0].report["chunks"], 1);

    // After the restart the upgrade survives a lost link and resumes on the next one.
    device->OnConnected();
    TransferImage(Image(20));
    Send(Message::TRANSFER_COMPLETE_RES, {0});
    port.AdvanceBy(VmUpgradeDevice::kRestartDelayMs);
    device->OnDisconnected();
    // A link that opens and closes with no upgrade traffic neither ends nor reports the pending
    // upgrade.
    device->OnConnected();
    device->OnDisconnected();
    EXPECT_EQ(port.dumps.size(), 1u);
    device->OnConnected();
    Sent();
    Command(kConnect);
    Send(Message::SYNC_REQ, kSyncId);
    // The sync confirmation comes back as a control packet because this link never registered for
    // the upgrade event.
    EXPECT_EQ(Sent().back(), "ctl 14: 03 12 34 56 78 03");
}

// A sync with a different id gets resume point 00, and the pending upgrade of the earlier id is
// reported as aborted.
TEST_F(VmUpgradeDeviceTest, AnotherSyncIdReplacesThePendingUpgrade) {
    Start(Plan({}));
    TransferImage(Image(20));
    Send(Message::TRANSFER_COMPLETE_RES, {0});
    port.AdvanceBy(VmUpgradeDevice::kRestartDelayMs);
    device->OnConnected();
    Command(kConnect);
    Command(kRegister, {0x12});
    Sent();
    Send(Message::SYNC_REQ, {0xCA, 0xFE, 0x00, 0x01});
    EXPECT_EQ(Sent().back(), "14: 00 CA FE 00 01 03");
    ASSERT_EQ(port.dumps.size(), 1u);
    EXPECT_EQ(port.dumps[0].report["outcome"], "aborted");
}

// ---- fault knobs ----

VmUpgradeFaults Knobs(const std::function<void(VmUpgradeFaults&)>& set) {
    VmUpgradeFaults faults;
    set(faults);
    return faults;
}

// Same as Plan, then lets the caller set fault knobs through a lambda.
VmUpgradeSettings WithFaults(const std::function<void(VmUpgradeFaults&)>& set,
                             std::vector<Request> plan = {}) {
    VmUpgradeSettings settings = Plan(std::move(plan));
    set(settings.faults);
    return settings;
}

// A start confirmation fault. resume says whether the start happens on a link after a completed
// transfer, which is where resumeStartStatus applies.
struct StartCase {
    const char* name;
    VmUpgradeFaults faults;
    bool resume;
    const char* confirmation;
};

class VmUpgradeDeviceStartTest : public VmUpgradeDeviceTest,
                                 public ::testing::WithParamInterface<StartCase> {};

// With a non-zero status in the start confirmation, no transfer begins: the start-data request, or
// the in-progress response when resuming, is refused with 06.
TEST_P(VmUpgradeDeviceStartTest, StartConfirmationCarriesTheStatusAndNoTransferBegins) {
    const StartCase& c = GetParam();
    Start(WithFaults([&](auto& f) { f = c.faults; }));
    if (c.resume) {
        TransferImage(Image(10));
        Send(Message::TRANSFER_COMPLETE_RES, {0});
        port.AdvanceBy(VmUpgradeDevice::kRestartDelayMs);
        device->OnConnected();
    }
    Command(kConnect);
    Command(kRegister, {0x12});
    Send(Message::SYNC_REQ, kSyncId);
    Ack(0);
    Sent();
    Send(Message::START_REQ);
    EXPECT_THAT(Sent(), ElementsAre("ack 0642 00", c.confirmation));
    Ack(0);
    Send(c.resume ? Message::IN_PROGRESS_RES : Message::START_DATA_REQ,
         c.resume ? std::vector<uint8_t>{0} : std::vector<uint8_t>{});
    EXPECT_THAT(Sent(), ElementsAre("ack 0642 06"));
}

// The confirmation's first payload byte is the status: 0x21 for a low battery, or else the chosen
// startStatus (29 shows as 1D). The battery reading 0E 74 follows unchanged.
INSTANTIATE_TEST_SUITE_P(
    Faults, VmUpgradeDeviceStartTest,
    ::testing::Values(
        StartCase{"BatteryLow", Knobs([](auto& f) { f.batteryLow = true; }), false, "02: 21 0E 74"},
        StartCase{"AppNotReady", Knobs([](auto& f) { f.startStatus = 29; }), false, "02: 1D 0E 74"},
        StartCase{"OtherStatus", Knobs([](auto& f) { f.startStatus = 0x28; }), false,
                  "02: 28 0E 74"},
        StartCase{"AppNotReadyAtResume", Knobs([](auto& f) { f.resumeStartStatus = 29; }), true,
                  "02: 1D 0E 74"}),
    [](const auto& info) { return std::string(info.param.name); });

// 2999 mV is sent as the two big-endian bytes 0B B7.
TEST_F(VmUpgradeDeviceTest, BatteryLevelIsReportedInMillivolts) {
    VmUpgradeSettings settings;
    settings.batteryMv = 2999;
    Start(settings);
    Command(kConnect);
    Send(Message::SYNC_REQ, kSyncId);
    Send(Message::START_REQ);
    EXPECT_EQ(Sent().back(), "ctl 02: 00 0B B7");
}

// The sync confirmation holds the resume point, the four-byte sync id and the protocol version.
// Each knob overrides its own field, giving 05, 12 34 56 79 and 02.
TEST_F(VmUpgradeDeviceTest, SyncConfirmationFaultsReplaceTheirFields) {
    Start(WithFaults([](auto& f) {
        f.syncId = 0x12345679;
        f.protocolVersion = 2;
        f.resumePoint = 5;
    }));
    Command(kConnect);
    Send(Message::SYNC_REQ, kSyncId);
    EXPECT_EQ(Sent().back(), "ctl 14: 05 12 34 56 79 02");
}

// The refused write returns ATT status 15, and the device neither acknowledges nor answers it. The
// refusal applies once, so the repeated write goes through.
TEST_F(VmUpgradeDeviceTest, RefusedWriteIsIgnoredOnceThenAccepted) {
    Start(WithFaults([](auto& f) { f.refuseWrite = {{VmUpgradeStep::StartReq}, 15}; }));
    Command(kConnect);
    Send(Message::SYNC_REQ, kSyncId);
    Sent();
    EXPECT_EQ(Send(Message::START_REQ).status, 15);
    EXPECT_THAT(Sent(), IsEmpty());
    // The host repeats the write once the link is encrypted.
    EXPECT_EQ(Send(Message::START_REQ).status, ATT_SUCCESS);
    EXPECT_THAT(Sent(), ElementsAre("ack 0642 00", "ctl 02: 00 0E 74"));
}

// Data packets here begin at bytes 0, 3 and 7. Only the third, the first to begin at or beyond
// offset 4, is refused with 0x80, and its byte is not stored.
TEST_F(VmUpgradeDeviceTest, RefusedDataWriteAtAnOffsetIsNotStored) {
    Start(WithFaults([](auto& f) { f.refuseWrite = {{VmUpgradeStep::Data, 4}, 0x80}; }));
    OpenSession();
    Send(Message::START_DATA_REQ);
    Ack(0);
    EXPECT_EQ(Send(Message::DATA, {0, 1, 2, 3}).status, ATT_SUCCESS);
    EXPECT_EQ(Send(Message::DATA, {0, 4, 5, 6, 7}).status, ATT_SUCCESS);
    EXPECT_EQ(Send(Message::DATA, {0, 8}).status, 0x80);
    EXPECT_EQ(device->Received(), std::vector<uint8_t>({1, 2, 3, 4, 5, 6, 7}));
}

// The write that triggers the drop returns noResponse and sends nothing. The disconnect is queued
// with no delay, so it happens only when the clock is advanced, even by 0.
TEST_F(VmUpgradeDeviceTest, DropsTheLinkAtAStepWithoutAnswering) {
    Start(WithFaults([](auto& f) { f.dropLink = {{VmUpgradeStep::SyncReq}, 0x08}; }));
    Command(kConnect);
    Sent();
    EXPECT_TRUE(Send(Message::SYNC_REQ, kSyncId).noResponse);
    EXPECT_THAT(Sent(), IsEmpty());
    EXPECT_THAT(port.disconnects, IsEmpty()) << "not from inside the host's write";
    port.AdvanceBy(0);
    EXPECT_THAT(port.disconnects, ElementsAre(0x08));
}

// Each 13-byte data payload is a flag plus 12 bytes, so the packets begin at 0, 12 and 24. The
// third is dropped, leaving 24 bytes in the disconnected report.
TEST_F(VmUpgradeDeviceTest, DropsTheLinkAtADataOffset) {
    Start(WithFaults([](auto& f) { f.dropLink = {{VmUpgradeStep::Data, 24}, 0x13}; }));
    OpenSession();
    Send(Message::START_DATA_REQ);
    Ack(0);
    const std::vector<uint8_t> chunk(13, 0);
    EXPECT_FALSE(Send(Message::DATA, chunk).noResponse);
    EXPECT_FALSE(Send(Message::DATA, chunk).noResponse);
    Sent();
    EXPECT_TRUE(Send(Message::DATA, chunk).noResponse);
    EXPECT_THAT(Sent(), IsEmpty());
    port.AdvanceBy(0);
    EXPECT_THAT(port.disconnects, ElementsAre(0x13));
    device->OnDisconnected();
    ASSERT_EQ(port.dumps.size(), 1u);
    EXPECT_EQ(port.dumps[0].report["outcome"], "disconnected");
    EXPECT_EQ(port.dumps[0].report["bytes"], 24);
}

// With noRestart, no restart or disconnect happens even after 10 s. The host starts over on the
// same link, gets resume point 3 and commits, and the transfer is then reported complete with the
// whole image.
TEST_F(VmUpgradeDeviceTest, WithoutRestartItKeepsTheLinkAndResumesOnIt) {
    Start(WithFaults([](auto& f) { f.noRestart = true; }));
    const std::vector<uint8_t> image = Image(25);
    TransferImage(image);
    Send(Message::TRANSFER_COMPLETE_RES, {0});
    port.AdvanceBy(10000);
    EXPECT_THAT(port.restarts, IsEmpty());
    EXPECT_THAT(port.disconnects, IsEmpty());
    Command(kConnect);
    Command(kRegister, {0x12});
    Sent();
    Send(Message::SYNC_REQ, kSyncId);
    EXPECT_EQ(Sent().back(), "14: 03 12 34 56 78 03");
    Ack(0);
    Send(Message::START_REQ);
    Ack(0);
    Send(Message::IN_PROGRESS_RES, {0});
    Ack(0);
    Send(Message::COMMIT_RES, {0});
    EXPECT_EQ(Sent().back(), "12");
    ASSERT_EQ(port.dumps.size(), 1u);
    EXPECT_EQ(port.dumps[0].report["outcome"], "complete");
    EXPECT_EQ(port.dumps[0].bytes, image);
}

// With noReconnect the restart asks not to advertise again, and the transfer is reported at once
// as notReconnected with all 25 bytes.
TEST_F(VmUpgradeDeviceTest, WithoutReconnectionItRestartsSilentAndReportsTheTransfer) {
    Start(WithFaults([](auto& f) { f.noReconnect = true; }));
    TransferImage(Image(25));
    Send(Message::TRANSFER_COMPLETE_RES, {0});
    port.AdvanceBy(VmUpgradeDevice::kRestartDelayMs);
    ASSERT_EQ(port.restarts.size(), 1u);
    EXPECT_FALSE(port.restarts[0].advertiseAgain);
    ASSERT_EQ(port.dumps.size(), 1u);
    EXPECT_EQ(port.dumps[0].report["outcome"], "notReconnected");
    EXPECT_EQ(port.dumps[0].report["bytes"], 25);
}

// The first validation request gets no acknowledgement and no answer, though the write itself
// succeeds. The repeated request is answered normally.
TEST_F(VmUpgradeDeviceTest, NoAnswerToTheChosenRequestOnce) {
    Start(WithFaults([](auto& f) { f.noAnswer = {VmUpgradeStep::ValidationReq}; }));
    OpenSession();
    Send(Message::START_DATA_REQ);
    ServeData(Image(10));
    EXPECT_EQ(Send(Message::IS_VALIDATION_DONE_REQ).status, ATT_SUCCESS);
    EXPECT_THAT(Sent(), IsEmpty());
    Send(Message::IS_VALIDATION_DONE_REQ);
    EXPECT_THAT(Sent(), ElementsAre("ack 0642 00", "0B"));
}

// slowMs adds 200 ms to each AttResult and pushes the restart back by the same amount.
TEST_F(VmUpgradeDeviceTest, SlowResponsesDelayEveryAnswerAndTheRestart) {
    Start(WithFaults([](auto& f) { f.slowMs = 200; }));
    EXPECT_EQ(Command(kConnect).extraDelayMs, 200u);
    Command(kRegister, {0x12});
    Send(Message::SYNC_REQ, kSyncId);
    Ack(0);
    Send(Message::START_REQ);
    Ack(0);
    Send(Message::START_DATA_REQ);
    ServeData(Image(5));
    Send(Message::IS_VALIDATION_DONE_REQ);
    Ack(0);
    EXPECT_EQ(Send(Message::TRANSFER_COMPLETE_RES, {0}).extraDelayMs, 200u);
    port.AdvanceBy(VmUpgradeDevice::kRestartDelayMs + 199);
    EXPECT_THAT(port.restarts, IsEmpty());
    port.AdvanceBy(1);
    EXPECT_EQ(port.restarts.size(), 1u);
}

struct IndicationCase {
    const char* name;
    VmUpgradeFaults::ErrorIndication indication;
    std::vector<std::string> reply;  // to the data packet of 12 bytes
    // Whether the device goes on to ask for the rest of the data, or ends the upgrade with an
    // error report.
    bool goesOn;
};

class VmUpgradeDeviceIndicationTest : public VmUpgradeDeviceTest,
                                      public ::testing::WithParamInterface<IndicationCase> {};

// Uses plan {12, 0} and one 12-byte data packet without the last flag. The indication follows the
// data acknowledgement. A code of 0 or 0x81 lets the device ask for the rest with {0, 0}, while
// 0x21 ends the upgrade with an error report and resume point 0.
TEST_P(VmUpgradeDeviceIndicationTest, SentAfterTheAcknowledgementBeforeTheAnswer) {
    const IndicationCase& c = GetParam();
    VmUpgradeSettings settings =
        WithFaults([&](auto& f) { f.errorIndication = c.indication; }, {{12, 0}});
    Start(settings);
    OpenSession();
    Send(Message::START_DATA_REQ);
    Ack(0);
    Sent();
    Send(Message::DATA, std::vector<uint8_t>(13, 0));
    EXPECT_EQ(Sent(), c.reply);
    EXPECT_EQ(device->ResumePoint(), 0);
    EXPECT_EQ(port.dumps.size(), c.goesOn ? 0u : 1u);
    if (!c.goesOn) {
        EXPECT_EQ(port.dumps[0].report["outcome"], "error");
    }
}

// NotYetAtTheOffset sets offset 13, one past the 12 bytes sent, so no indication goes out.
// WarningGoesOn gives no offset and fires on the first data packet.
INSTANTIATE_TEST_SUITE_P(
    Faults, VmUpgradeDeviceIndicationTest,
    ::testing::Values(IndicationCase{"ErrorEndsTheUpgrade",
                                     {{VmUpgradeStep::Data, 12}, 0x21},
                                     {"ack 0642 00", "11: 00 21"},
                                     false},
                      IndicationCase{"SuccessCodeOnlyInforms",
                                     {{VmUpgradeStep::Data, 12}, 0},
                                     {"ack 0642 00", "11: 00 00", "03: 00 00 00 00 00 00 00 00"},
                                     true},
                      IndicationCase{"WarningGoesOn",
                                     {{VmUpgradeStep::Data}, 0x81},
                                     {"ack 0642 00", "11: 00 81", "03: 00 00 00 00 00 00 00 00"},
                                     true},
                      IndicationCase{"NotYetAtTheOffset",
                                     {{VmUpgradeStep::Data, 13}, 0x21},
                                     {"ack 0642 00", "03: 00 00 00 00 00 00 00 00"},
                                     true}),
    [](const auto& info) { return std::string(info.param.name); });

// Extra messages go out after the acknowledgement and before the step's own answer, in list order.
// The host acknowledges 1A with 1 and never acknowledges opcode 9. HostAcks shows each host
// acknowledgement paired with the right message: 1A, then the sync confirmation, and later 0B
// before the data request.
TEST_F(VmUpgradeDeviceTest, ExtraMessagesGoBeforeTheAnswerAndKeepTheAcknowledgementsInOrder) {
    Start(WithFaults([](auto& f) {
        f.extraMessages = {{{VmUpgradeStep::SyncReq}, Message::VERSION_CFM},
                           {{VmUpgradeStep::SyncReq}, 0x09},
                           {{VmUpgradeStep::StartDataReq}, Message::TRANSFER_COMPLETE_IND}};
    }));
    Command(kConnect);
    Command(kRegister, {0x12});
    Sent();
    Send(Message::SYNC_REQ, kSyncId);
    EXPECT_THAT(Sent(), ElementsAre("ack 0642 00", "1A", "09", "14: 00 12 34 56 78 03"));
    Ack(1);  // version confirmation: not supported; opcode 9 is acknowledged by no host
    Ack(0);
    Send(Message::START_REQ);
    Ack(0);
    Send(Message::START_DATA_REQ);
    EXPECT_THAT(Sent(), ElementsAre("ack 0642 00", "02: 00 0E 74", "ack 0642 00", "0B",
                                    "03: 00 00 00 00 00 00 00 00"));
    Ack(6);  // the transfer complete indication came in the wrong state
    Ack(0);
    Send(Message::DATA, {1, 7});
    EXPECT_THAT(Sent(), ElementsAre("ack 0642 00")) << "the data request still stands";
    using Ack = VmUpgradeDevice::HostAck;
    EXPECT_THAT(device->HostAcks(),
                ElementsAre(Ack{0x1A, 1}, Ack{0x14, 0}, Ack{0x02, 0}, Ack{0x0B, 6}, Ack{0x03, 0}));
}

struct WrongLengthCase {
    const char* name;
    VmUpgradeFaults::WrongLength knob;
    std::vector<std::string> sent;  // for connect, register and sync
};

class VmUpgradeDeviceWrongLengthTest : public VmUpgradeDeviceTest,
                                       public ::testing::WithParamInterface<WrongLengthCase> {};

// Only the first sync confirmation is altered. The second sync, still allowed before the start,
// gets the normal confirmation.
TEST_P(VmUpgradeDeviceWrongLengthTest, OneMessageGoesOutWithAWrongLength) {
    Start(WithFaults([](auto& f) { f.wrongLength = GetParam().knob; }));
    Command(kConnect);
    Command(kRegister, {0x12});
    Send(Message::SYNC_REQ, kSyncId);
    Ack(0);
    Send(Message::SYNC_REQ, kSyncId);
    std::vector<std::string> sent = GetParam().sent;
    sent.insert(sent.end(), {"ack 0642 00", "14: 00 12 34 56 78 03"});  // once only
    EXPECT_EQ(Sent(), sent);
}

// An extra payload byte with a matching length field still parses, as 7 payload bytes. With
// framing the length field still says 6, so Describe shows a bad frame. For the connect
// acknowledgement, the status byte is left out.
INSTANTIATE_TEST_SUITE_P(
    Faults, VmUpgradeDeviceWrongLengthTest,
    ::testing::Values(
        WrongLengthCase{"PayloadByteTooMany",
                        {Message::SYNC_CFM, false},
                        {"ack 0640 00", "ack 4001 00", "ack 0642 00", "14: 00 12 34 56 78 03 00"}},
        WrongLengthCase{"LengthFieldDisagrees",
                        {Message::SYNC_CFM, true},
                        {"ack 0640 00", "ack 4001 00", "ack 0642 00",
                         "badframe 14 00 06 00 12 34 56 78 03 00"}},
        WrongLengthCase{"AcknowledgementWithoutStatus",
                        {TaluPacket::VM_UPGRADE_CONNECT | TaluPacket::ACK_FLAG},
                        {"ack 0640", "ack 4001 00", "ack 0642 00", "14: 00 12 34 56 78 03"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The request for 20 bytes (00 00 00 14) goes out with one byte too many. The host refuses it with
// 5, and the device sends {0, 0} instead. AskedFor then covers the whole image, which shows the
// refused request is left out.
TEST_F(VmUpgradeDeviceTest, DataRequestRefusedForItsLengthIsFollowedByTheNextOne) {
    VmUpgradeSettings settings =
        WithFaults([](auto& f) { f.wrongLength = {Message::DATA_BYTES_REQ}; }, {{20, 0}});
    Start(settings);
    OpenSession();
    Send(Message::START_DATA_REQ);
    EXPECT_EQ(Sent().back(), "03: 00 00 00 14 00 00 00 00 00");
    Ack(5);
    EXPECT_THAT(Sent(), ElementsAre("03: 00 00 00 00 00 00 00 00"));
    const std::vector<uint8_t> image = Image(30);
    Ack(0);
    Send(Message::DATA, {0, 1});
    EXPECT_TRUE(device->AskedFor(image) == image) << "the refused request is not counted";
}

}  // namespace
}  // namespace mirelo::sim
