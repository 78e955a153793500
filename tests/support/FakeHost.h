#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ble/HeldRecords.h"
#include "ble/MireloHost.h"
#include "core/EventLoop.h"

namespace mirelo {

// One call made on the host: the operation's name and its arguments as text.
struct HostCall {
    std::string op;
    std::vector<std::string> args;

    // "Op(arg, arg)". Numbers are decimal, addresses "nn:nn:nn:nn:nn:nn" (with "/type" when
    // the type is not 0), data bytes "[01 02]".
    std::string Text() const {
        std::string text = op + "(";
        for (size_t i = 0; i < args.size(); ++i) text += (i ? ", " : "") + args[i];
        return text + ")";
    }
};

// A host for tests: records every call, answers as scripted, and delivers whatever reports a
// test injects to the window given at VornikBleHostStartWnd, as tasks on the loop. It holds
// every record and paired-device list it hands out until they are released, so a test can
// check that nothing was kept or released twice. A scripted answer that no call asked for
// fails the test when the host goes: the script, or the test, is not what it claims.
class FakeHost : public MireloHost {
public:
    static constexpr uint32_t kMessageId = 0xC0DE;  // what VornikBleHostInit answers by default

    explicit FakeHost(EventLoop& loop) : m_loop(loop) {}
    ~FakeHost() override {
        for (const auto& op : UnusedAnswers())
            ADD_FAILURE() << "scripted answer never asked: " << op;
    }
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    // --- scripting ---

    // What `op` answers from now on; every operation answers 1 (VornikBleHostInit kMessageId)
    // until told otherwise. Some call of `op` must ask for it before it is replaced or the
    // host goes.
    void Answer(const std::string& op, int result) {
        const auto earlier = m_answers.find(op);
        if (earlier != m_answers.end() && !earlier->second.asked) {
            ADD_FAILURE() << "scripted answer never asked before it was replaced: " << op;
        }
        m_answers[op] = {result, false};
    }
    // Runs `reaction` after each call of `op` has been recorded, before the call returns; it
    // may inject reports.
    void OnCall(const std::string& op, std::function<void(const HostCall&)> reaction) {
        m_reactions[op] = std::move(reaction);
    }
    // The stored pairings that VornikBleHostGetPairedDeviceList hands out.
    std::vector<PairedDeviceRecord> pairedDevices;

    // --- reports ---

    // Posts a report with a record the host holds until it is released.
    template <class R>
    void Report(HostMessageType type, R record) {
        Post(static_cast<uint32_t>(type), m_held.Hold(std::move(record)));
    }
    // Posts a report with a plain value (types 0 and 1).
    void ReportValue(HostMessageType type, uint32_t value) {
        Post(static_cast<uint32_t>(type), value);
    }
    // Posts a report with no contents.
    void ReportNothing(HostMessageType type) { Post(static_cast<uint32_t>(type), {}); }

    // --- inspection ---

    const std::vector<HostCall>& Calls() const { return m_calls; }
    // The texts of the calls made since the last take.
    std::vector<std::string> TakeCalls() {
        std::vector<std::string> texts;
        for (const auto& call : m_calls) texts.push_back(call.Text());
        m_calls.clear();
        return texts;
    }
    // The type of every report released, in order.
    const std::vector<uint32_t>& ReleasedTypes() const { return m_releasedTypes; }
    // Records and paired-device lists handed out and not yet released.
    size_t Outstanding() const { return m_held.Count(); }
    // The operations whose latest scripted answer no call has asked for yet.
    std::vector<std::string> UnusedAnswers() const {
        std::vector<std::string> ops;
        for (const auto& [op, answer] : m_answers) {
            if (!answer.asked) ops.push_back(op);
        }
        return ops;
    }

    // --- MireloHost ---

    uint32_t VornikBleHostInit(int logFlag, int reserved, uint16_t& ignored) override {
        ignored = 0;
        const int answer = Call("VornikBleHostInit", {Num(logFlag), Num(reserved)});
        return m_answers.count("VornikBleHostInit") ? static_cast<uint32_t>(answer) : kMessageId;
    }
    int VornikBleHostStartWnd(HostReportSink window) override {
        m_window = std::move(window);
        return Call("VornikBleHostStartWnd", {});
    }
    void VornikBleHostDeinit() override { Call("VornikBleHostDeinit", {}); }
    int VornikBleHostStartLEScan() override { return Call("VornikBleHostStartLEScan", {}); }
    int VornikBleHostStopLESearch() override { return Call("VornikBleHostStopLESearch", {}); }
    int VornikBleHostStopDeviceSearch() override {
        return Call("VornikBleHostStopDeviceSearch", {});
    }
    int VornikBleHostSetConnectionParams(uint16_t scanInterval, uint16_t scanWindow,
                                         uint16_t minInterval, uint16_t maxInterval,
                                         uint16_t slaveLatency,
                                         uint16_t supervisionTimeout) override {
        return Call("VornikBleHostSetConnectionParams",
                    {Num(scanInterval), Num(scanWindow), Num(minInterval), Num(maxInterval),
                     Num(slaveLatency), Num(supervisionTimeout)});
    }
    int VornikBleHostConnect(BleAddress address) override {
        return Call("VornikBleHostConnect", {Addr(address)});
    }
    int VornikBleHostCancelConnect() override { return Call("VornikBleHostCancelConnect", {}); }
    int VornikBleHostCancel() override { return Call("VornikBleHostCancel", {}); }
    int VornikBleHostDisconnect(uint32_t connectionId) override {
        return Call("VornikBleHostDisconnect", {Num(connectionId)});
    }
    int VornikBleHostUpdateConnectionParams(BleAddress address, uint16_t minInterval,
                                            uint16_t maxInterval, uint16_t slaveLatency,
                                            uint16_t supervisionTimeout, uint16_t minEventLength,
                                            uint16_t maxEventLength) override {
        return Call("VornikBleHostUpdateConnectionParams",
                    {Addr(address), Num(minInterval), Num(maxInterval), Num(slaveLatency),
                     Num(supervisionTimeout), Num(minEventLength), Num(maxEventLength)});
    }
    int VornikBleHostAcceptConnUpdate(uint32_t connectionId, uint16_t requestId,
                                      int reserved) override {
        return Call("VornikBleHostAcceptConnUpdate",
                    {Num(connectionId), Num(requestId), Num(reserved)});
    }
    int VornikBleHostChangeSecurityLevel(int level) override {
        return Call("VornikBleHostChangeSecurityLevel", {Num(level)});
    }
    int VornikBleHostSetEncryption(uint32_t connectionId, int level) override {
        return Call("VornikBleHostSetEncryption", {Num(connectionId), Num(level)});
    }
    int VornikBleHostJustWorksResult(BleAddress address, int accept, int bond) override {
        return Call("VornikBleHostJustWorksResult", {Addr(address), Num(accept), Num(bond)});
    }
    int VornikBleHostPasskeyNotificationResult(int accept, BleAddress address) override {
        return Call("VornikBleHostPasskeyNotificationResult", {Num(accept), Addr(address)});
    }
    int VornikBleHostCancelBonding(BleAddress address) override {
        return Call("VornikBleHostCancelBonding", {Addr(address)});
    }
    int VornikBleHostDebond(BleAddress address) override {
        return Call("VornikBleHostDebond", {Addr(address)});
    }
    int VornikBleHostGetPairedDeviceList(uint16_t& count, PairedDeviceRecord*& records) override {
        const int answer = Call("VornikBleHostGetPairedDeviceList", {});
        if (!answer) return answer;
        auto held = std::make_shared<std::vector<PairedDeviceRecord>>(pairedDevices);
        held->reserve(1);  // a real array even for no records
        count = static_cast<uint16_t>(held->size());
        records = held->data();
        m_held.Hold(records, std::move(held));
        return answer;
    }
    void VornikBleHostFreePairedDeviceList(PairedDeviceRecord* records) override {
        Call("VornikBleHostFreePairedDeviceList", {});
        if (!m_held.Release(records)) ADD_FAILURE() << "released a paired-device list not held";
    }
    int VornikBleHostUpdatePairedDeviceList(const PairedDeviceRecord& record) override {
        return Call("VornikBleHostUpdatePairedDeviceList",
                    {Addr(record.address), "\"" + record.Name() + "\"", Num(record.appearance)});
    }
    int VornikBleClientDiscoverDatabase(uint32_t connectionId) override {
        return Call("VornikBleClientDiscoverDatabase", {Num(connectionId)});
    }
    int VornikBleClientReadCharByHandle(uint32_t connectionId, uint16_t handle) override {
        return Call("VornikBleClientReadCharByHandle", {Num(connectionId), Num(handle)});
    }
    int VornikBleClientWriteCfmCharByHandle(uint32_t connectionId, uint16_t handle, int reserved,
                                            uint16_t length, const uint8_t* data) override {
        return Call(
            "VornikBleClientWriteCfmCharByHandle",
            {Num(connectionId), Num(handle), Num(reserved), Num(length), Bytes(data, length)});
    }
    int VornikBleClientWriteConfiguration(uint32_t connectionId, uint16_t cccdHandle,
                                          uint16_t valueHandle, uint16_t value) override {
        return Call("VornikBleClientWriteConfiguration",
                    {Num(connectionId), Num(cccdHandle), Num(valueHandle), Num(value)});
    }
    void VornikBleHostFreeMessageContents(uint32_t type, HostMessageContents contents) override {
        m_releasedTypes.push_back(type);
        if (!m_held.Release(contents)) ADD_FAILURE() << "released a report record not held";
    }

    static std::string Num(int64_t value) { return std::to_string(value); }
    static std::string Addr(const BleAddress& address) {
        std::string text = AddressToText(address);
        return address.type ? text + "/" + Num(address.type) : text;
    }
    static std::string Bytes(const uint8_t* data, size_t length) {
        std::string text = "[";
        for (size_t i = 0; i < length; ++i) {
            char byte[4];
            std::snprintf(byte, sizeof byte, i ? " %02x" : "%02x", data[i]);
            text += byte;
        }
        return text + "]";
    }

private:
    int Call(const std::string& op, std::vector<std::string> args) {
        m_calls.push_back({op, std::move(args)});
        const auto reaction = m_reactions.find(op);
        if (reaction != m_reactions.end()) reaction->second(m_calls.back());
        const auto answer = m_answers.find(op);
        if (answer == m_answers.end()) return 1;
        answer->second.asked = true;
        return answer->second.result;
    }

    void Post(uint32_t type, HostMessageContents contents) {
        m_loop.Post([this, type, contents] {
            if (!m_window) {
                ADD_FAILURE() << "report " << type << " before VornikBleHostStartWnd";
                VornikBleHostFreeMessageContents(type, contents);
                return;
            }
            m_window(type, contents);
        });
    }

    // An answer scripted for one operation, and whether a call has asked for it.
    struct Scripted {
        int result = 0;
        bool asked = false;
    };

    EventLoop& m_loop;
    HostReportSink m_window;
    std::map<std::string, Scripted> m_answers;
    std::map<std::string, std::function<void(const HostCall&)>> m_reactions;
    std::vector<HostCall> m_calls;
    std::vector<uint32_t> m_releasedTypes;
    HeldRecords m_held;
};

}  // namespace mirelo
