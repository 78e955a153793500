#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ble/HeldRecords.h"
#include "ble/MireloHost.h"
#include "core/ByteWriter.h"
#include "core/EventLoop.h"
#include "sim/HostWire.h"

namespace mirelo::sim {

class FrameSocket;

// A host stack that lives in another process (HostServer), used through a Unix socket. Each
// call is sent and its answer awaited, at most the answer timeout: a server that does not
// answer in time, or goes away, has failed; the call is refused and, while the host runs, a
// HostFailure report tells the window that communication was lost. Later calls are refused at
// once. Reports arrive on a reader thread and reach the window as tasks on the loop; their
// records are held here until VornikBleHostFreeMessageContents. Use and destroy it on the
// loop thread.
class RemoteHost : public MireloHost {
public:
    static constexpr std::chrono::milliseconds kAnswerTimeout{5000};
    // The HostFailure value of a lost server: communication with the host was lost.
    static constexpr uint32_t kLostCommunication = 2;

    // Connects to the server at `socketPath` and asks for the host of `adapter`; nullptr with
    // the reason in `error` when the server cannot be reached or refuses.
    static std::unique_ptr<RemoteHost> Connect(
        EventLoop& loop, const std::filesystem::path& socketPath, const std::string& adapter,
        std::string& error, std::chrono::milliseconds answerTimeout = kAnswerTimeout);
    ~RemoteHost() override;
    RemoteHost(const RemoteHost&) = delete;
    RemoteHost& operator=(const RemoteHost&) = delete;

    // What runs, as a task on the loop, when the server says the adapter was pulled out.
    void SetAdapterGoneHandler(std::function<void()> handler);
    // Records handed to the window and not yet released.
    size_t OutstandingRecords() const { return m_inbox->held.Count(); }

    uint32_t VornikBleHostInit(int logFlag, int reserved, uint16_t& ignored) override;
    int VornikBleHostStartWnd(HostReportSink window) override;
    void VornikBleHostDeinit() override;

    int VornikBleHostStartLEScan() override;
    int VornikBleHostStopLESearch() override;
    int VornikBleHostStopDeviceSearch() override;

    int VornikBleHostSetConnectionParams(uint16_t scanInterval, uint16_t scanWindow,
                                         uint16_t minInterval, uint16_t maxInterval,
                                         uint16_t slaveLatency,
                                         uint16_t supervisionTimeout) override;
    int VornikBleHostConnect(BleAddress address) override;
    int VornikBleHostCancelConnect() override;
    int VornikBleHostCancel() override;
    int VornikBleHostDisconnect(uint32_t connectionId) override;
    int VornikBleHostUpdateConnectionParams(BleAddress address, uint16_t minInterval,
                                            uint16_t maxInterval, uint16_t slaveLatency,
                                            uint16_t supervisionTimeout, uint16_t minEventLength,
                                            uint16_t maxEventLength) override;
    int VornikBleHostAcceptConnUpdate(uint32_t connectionId, uint16_t requestId,
                                      int reserved) override;

    int VornikBleHostChangeSecurityLevel(int level) override;
    int VornikBleHostSetEncryption(uint32_t connectionId, int level) override;
    int VornikBleHostJustWorksResult(BleAddress address, int accept, int bond) override;
    int VornikBleHostPasskeyNotificationResult(int accept, BleAddress address) override;
    int VornikBleHostCancelBonding(BleAddress address) override;
    int VornikBleHostDebond(BleAddress address) override;

    int VornikBleHostGetPairedDeviceList(uint16_t& count, PairedDeviceRecord*& records) override;
    void VornikBleHostFreePairedDeviceList(PairedDeviceRecord* records) override;
    int VornikBleHostUpdatePairedDeviceList(const PairedDeviceRecord& record) override;

    int VornikBleClientDiscoverDatabase(uint32_t connectionId) override;
    int VornikBleClientReadCharByHandle(uint32_t connectionId, uint16_t handle) override;
    int VornikBleClientWriteCfmCharByHandle(uint32_t connectionId, uint16_t handle, int reserved,
                                            uint16_t length, const uint8_t* data) override;
    int VornikBleClientWriteConfiguration(uint32_t connectionId, uint16_t cccdHandle,
                                          uint16_t valueHandle, uint16_t value) override;

    void VornikBleHostFreeMessageContents(uint32_t type, HostMessageContents contents) override;

    bool DatabaseMayBeCached(uint32_t connectionId) override;

private:
    // What the reader thread's tasks reach on the loop thread; they hold it weakly, so none
    // acts after the host is gone.
    struct Inbox {
        HostReportSink window;
        HeldRecords held;
        std::function<void()> adapterGone;
        bool running = false;  // between a successful Init and Deinit
    };

    RemoteHost(EventLoop& loop, std::unique_ptr<FrameSocket> socket,
               std::chrono::milliseconds answerTimeout);
    void ReadFrames();
    // Sends the call and waits for its answer; nothing when the server failed. The answer's
    // reader stands after the result, at the call's data.
    std::optional<std::vector<uint8_t>> Call(wire::CallId call, const ByteWriter& args = {});
    // A call that answers only its result; 0 when the server failed.
    int Simple(wire::CallId call, const ByteWriter& args = {});

    EventLoop& m_loop;
    const std::unique_ptr<FrameSocket> m_socket;
    const std::chrono::milliseconds m_answerTimeout;
    std::shared_ptr<Inbox> m_inbox = std::make_shared<Inbox>();

    std::mutex m_mutex;  // guards what the reader thread hands to the caller
    std::condition_variable m_answered;
    uint32_t m_sequence = 0;
    std::optional<std::vector<uint8_t>> m_answer;  // the awaited call's answer
    bool m_broken = false;

    std::thread m_reader;
};

}  // namespace mirelo::sim
