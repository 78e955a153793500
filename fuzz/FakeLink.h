#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ble/BLEInterface.h"
#include "core/ManualEventLoop.h"
#include "support/FakeAesLibrary.h"
#include "support/FakeHost.h"
#include "support/FakeUserPrompts.h"
#include "support/SelfDispatchingInit.h"

namespace mirelo::fuzz {

// The connection manager on a FakeHost, started and ready, with one device listed. A target
// makes one per input, so that nothing carries over from one input to the next, and plays the
// device (and the radio) by injecting the host's reports.
class FakeLink {
public:
    static constexpr uint32_t kConnection = 7;

    FakeLink() : ble(host, aes, prompts, BleInterfaceHooks{[](bool) { return true; }, [] {}}) {
        // A record released twice or not held makes FakeHost report a failure: stop there.
        GTEST_FLAG_SET(break_on_failure, true);
        device.nap = 0x0002;
        device.uap = 0x5b;
        device.lap = 0x00a5a5;
        if (test::InitSelfDispatching(ble) != 0) std::abort();
        host.ReportValue(HostMessageType::InitConfirm, 1);
        Settle();
    }

    // Drops a link that is still up or under way, lets the device be heard again (its pairing
    // may have been removed, and the scan list with it), then connects to it; it offers
    // `services`.
    void Up(std::vector<ServiceRecord> services) {
        Down();
        AdvertisingReport advert;
        advert.address = device;
        advert.name = "Device";
        host.Report(HostMessageType::AdvertisingReport, advert);
        Settle();
        if (!ble.Connect(device)) std::abort();
        host.Report(HostMessageType::ConnectConfirm, ConnectConfirm{0, kConnection});
        host.Report(HostMessageType::DatabaseDiscovered,
                    DatabaseDiscovered{0, std::move(services)});
        Settle();
    }

    void Down(uint16_t reason = 0x13) {
        if (ble.State() == ConnectionState::Idle) return;
        host.Report(HostMessageType::Disconnected, Disconnected{0, reason});
        Settle();
    }

    // Runs everything queued; every report record handed out must have come back by then.
    void Settle() {
        loop.RunUntilIdle();
        if (host.Outstanding() != 0) {
            std::fprintf(stderr, "%zu report records were not released\n", host.Outstanding());
            std::abort();
        }
    }

    // The last call of `op` made since the last one taken for `op`: the read or write in
    // flight, as the connection manager issues one of each at a time.
    std::optional<HostCall> TakePending(const std::string& op) {
        const auto& calls = host.Calls();
        size_t& answered = m_answered[op];
        for (size_t i = calls.size(); i > answered; --i) {
            if (calls[i - 1].op != op) continue;
            answered = calls.size();
            return calls[i - 1];
        }
        return std::nullopt;
    }
    // The handle (argument 1) of a read or write call; 0 for none.
    static uint16_t HandleOf(const std::optional<HostCall>& call) {
        return call ? static_cast<uint16_t>(std::stoul(call->args.at(1))) : 0;
    }
    void ForgetCalls() {
        host.TakeCalls();
        m_answered.clear();
    }

    ManualEventLoop loop;
    FakeHost host{loop};
    FakeAesLibrary aes;
    FakeUserPrompts prompts;
    CBLEInterface ble;
    BleAddress device;

private:
    std::map<std::string, size_t> m_answered;  // per operation, the calls already answered
};

}  // namespace mirelo::fuzz
