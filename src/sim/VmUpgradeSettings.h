#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace mirelo::sim {

// A host message as the VM-upgrade device receives it: the points where its faults act.
enum class VmUpgradeStep {
    Connect,  // VM upgrade connect
    Disconnect,
    Register,  // register notification
    SyncReq,
    StartReq,
    StartDataReq,
    Data,
    ValidationReq,
    TransferCompleteRes,
    InProgressRes,
    CommitRes,
    AbortReq,
};

// A step, and for Data the number of image bytes received from which it applies: a fault that
// intercepts a write acts on the first data packet that arrives once `offset` bytes are in; a
// fault that sends a message acts after the packet that brings the count to `offset` or more.
struct VmUpgradeStepMatch {
    VmUpgradeStep step = VmUpgradeStep::Connect;
    uint32_t offset = 0;
};

// The fault knobs. Every knob tied to a step acts once, the first time its step is reached.
struct VmUpgradeFaults {
    // The device finds its battery too low and refuses the start with ERROR_BATTERY_LOW (0x21).
    bool batteryLow = false;

    // The write of the step is answered with this ATT status and otherwise ignored.
    struct RefuseWrite {
        VmUpgradeStepMatch match;
        uint8_t status = 0;
    };
    std::optional<RefuseWrite> refuseWrite;

    // One message sent with a wrong length. `message` is an upgrade opcode, or an
    // acknowledgement's command id (0x8640, 0x8641, 0x8642, 0xC001), which then goes out
    // without its status byte. An upgrade message carries one payload byte too many; its
    // length field counts that byte unless `framing` is set.
    struct WrongLength {
        uint16_t message = 0;
        bool framing = false;
    };
    std::optional<WrongLength> wrongLength;

    // The device drops the link (with an HCI reason) instead of answering.
    struct DropLink {
        VmUpgradeStepMatch match;
        uint8_t reason = 0x08;  // supervision timeout: the link is lost
    };
    std::optional<DropLink> dropLink;

    // The device accepts the write but neither acknowledges nor acts on it.
    std::optional<VmUpgradeStepMatch> noAnswer;
    // After the transfer the device applies the image without restarting and keeps the link.
    bool noRestart = false;
    // After its restart the device stays silent.
    bool noReconnect = false;
    // Once an upgrade completed, the device's vendor channel no longer answers a VM Upgrade
    // Connect: it took its image but does not run it properly.
    bool noConnectAfterUpdate = false;
    // Every answer comes this much later.
    uint32_t slowMs = 0;

    // Status of the start confirmation: from the beginning, and at resume point 3.
    uint8_t startStatus = 0;
    uint8_t resumeStartStatus = 0;
    // Sync confirmation fields sent in place of the true ones.
    std::optional<uint32_t> syncId;
    uint8_t protocolVersion = 3;
    std::optional<uint8_t> resumePoint;

    // An error or warning indication sent after the step's acknowledgement. After an error code
    // the device gives the upgrade up; after 0, 1 or a warning (0x80 and above) it goes on.
    struct ErrorIndication {
        VmUpgradeStepMatch match;
        uint16_t code = 0;
    };
    std::optional<ErrorIndication> errorIndication;

    // Upgrade messages sent after the step's acknowledgement, before the device's own answer:
    // messages in the wrong state, unsupported ones, or opcodes the protocol does not define.
    struct ExtraMessage {
        VmUpgradeStepMatch match;
        uint8_t opcode = 0;
    };
    std::vector<ExtraMessage> extraMessages;
};

struct VmUpgradeSettings {
    // One data request: a number of bytes (0: up to the end of the image) and a start offset
    // counted from where the previous data ended.
    struct Request {
        uint32_t bytes = 0;
        uint32_t offset = 0;
        bool operator==(const Request&) const = default;
    };

    uint16_t batteryMv = 3700;  // reported in the start confirmation
    // The data requests in order; once they are used up (or when empty) the device asks for
    // the rest of the image.
    std::vector<Request> requestPlan;
    // Validation requests answered with a back-off before the transfer complete indication.
    uint32_t validationRounds = 1;
    VmUpgradeFaults faults;
};

}  // namespace mirelo::sim
