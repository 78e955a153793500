/*
 * Implements MireloHost by forwarding each call to a host server over a frame socket. Connect
 * exchanges Hello and Welcome frames before a RemoteHost exists. The constructor then starts a
 * reader thread. Call sends a sequence-numbered Call frame and blocks on a condition variable
 * until the reader stores the matching answer, the link breaks or the timeout passes. Report and
 * AdapterGone frames become tasks posted to the event loop. Those tasks reach the window, held
 * records and handlers through a weakly held Inbox. When the reader stops, m_broken refuses later
 * calls and one HostFailure report may be posted.
 */
#include "sim/RemoteHost.h"

#include "core/ByteReader.h"
#include "sim/FrameSocket.h"

namespace mirelo::sim {

using wire::CallId;

namespace {

// Fresh writer so arguments can be chained inline.
ByteWriter Args() { return ByteWriter(); }

// Converts modulo 2^32, so -1 travels as 0xFFFFFFFF.
uint32_t Int(int value) { return static_cast<uint32_t>(value); }

}  // namespace

std::unique_ptr<RemoteHost> RemoteHost::Connect(EventLoop& loop,
                                                const std::filesystem::path& socketPath,
                                                const std::string& adapter, std::string& error,
                                                std::chrono::milliseconds answerTimeout) {
    auto socket = FrameSocket::Connect(socketPath, answerTimeout, error);
    if (!socket) return nullptr;
    ByteWriter hello;
    wire::PutString(hello, adapter);
    uint8_t kind = 0;
    std::vector<uint8_t> payload;
    // Send failure, no frame within the timeout and a wrong frame kind all give the same message.
    if (!socket->Send(wire::FrameKind::Hello, hello.Bytes()) ||
        !socket->Receive(kind, payload, answerTimeout) ||
        kind != static_cast<uint8_t>(wire::FrameKind::Welcome)) {
        error = socketPath.string() + ": the host server did not answer";
        return nullptr;
    }
    ByteReader welcome(payload);
    // The accept byte and the reason are both read before Ok() is checked, so a short payload is
    // caught either way.
    const bool accepted = welcome.U8() != 0;
    const std::string reason = wire::GetString(welcome);
    if (!welcome.Ok() || !accepted) {
        // A malformed Welcome gets the path message, because its reason string cannot be read.
        error = welcome.Ok() ? reason : socketPath.string() + ": malformed answer";
        return nullptr;
    }
    // Uses new because the constructor is private and std::make_unique cannot reach it.
    return std::unique_ptr<RemoteHost>(new RemoteHost(loop, std::move(socket), answerTimeout));
}

RemoteHost::RemoteHost(EventLoop& loop, std::unique_ptr<FrameSocket> socket,
                       std::chrono::milliseconds answerTimeout)
    : m_loop(loop), m_socket(std::move(socket)), m_answerTimeout(answerTimeout) {
    // The thread runs until the socket fails or is shut down; the destructor joins it.
    m_reader = std::thread([this] { ReadFrames(); });
}

RemoteHost::~RemoteHost() {
    // Shutdown must come first so the reader's blocking Receive returns; otherwise join would wait
    // forever.
    m_socket->Shutdown();
    m_reader.join();
}

void RemoteHost::SetAdapterGoneHandler(std::function<void()> handler) {
    // Stored in the inbox, which posted tasks read on the loop thread.
    m_inbox->adapterGone = std::move(handler);
}

void RemoteHost::ReadFrames() {
    const std::weak_ptr<Inbox> weak = m_inbox;
    uint8_t kind = 0;
    std::vector<uint8_t> payload;
    bool sound = true;
    // `sound` turns false on a malformed frame or unknown kind, ending the loop like a closed
    // socket.
    while (sound && m_socket->Receive(kind, payload)) {
        switch (static_cast<wire::FrameKind>(kind)) {
            case wire::FrameKind::Answer: {
                ByteReader in(payload);
                const uint32_t sequence = in.Le32();
                sound = in.Ok();
                const std::lock_guard lock(m_mutex);
                // An answer that comes after its caller gave up is dropped.
                if (sound && sequence == m_sequence && !m_answer) {
                    m_answer.emplace(in.Rest().begin(), in.Rest().end());
                    m_answered.notify_all();
                }
                break;
            }
            case wire::FrameKind::Report: {
                uint32_t type = 0;
                wire::ReportRecord record;
                sound = wire::DecodeReport(payload, type, record);
                if (!sound) break;
                // Decoding happens on the reader thread; turning the record into held contents
                // happens on the loop thread, and is dropped if the host is gone.
                m_loop.Post([weak, type, record = std::move(record)]() mutable {
                    const auto inbox = weak.lock();
                    if (!inbox) return;
                    const HostMessageContents contents =
                        wire::HoldReport(inbox->held, std::move(record));
                    if (!inbox->window) {
                        // With no window yet, the held records are released at once, so they never
                        // count as outstanding.
                        inbox->held.Release(contents);
                        return;
                    }
                    const HostReportSink window = inbox->window;  // it may be replaced meanwhile
                    window(type, contents);
                });
                break;
            }
            case wire::FrameKind::AdapterGone:
                m_loop.Post([weak] {
                    const auto inbox = weak.lock();
                    if (inbox && inbox->adapterGone) inbox->adapterGone();
                });
                break;
            default:
                sound = false;
        }
    }
    // Shutting down here makes later sends fail too, not just receives.
    m_socket->Shutdown();
    {
        const std::lock_guard lock(m_mutex);
        // Set under the mutex and announced, so a Call blocked in wait_for wakes at once instead
        // of waiting out its timeout.
        m_broken = true;
        m_answered.notify_all();
    }
    m_loop.Post([weak] {
        const auto inbox = weak.lock();
        if (!inbox || !inbox->running || !inbox->window) return;
        // Cleared before reporting, so HostFailure is sent at most once and never after Deinit.
        inbox->running = false;
        const HostReportSink window = inbox->window;
        window(static_cast<uint32_t>(HostMessageType::HostFailure), kLostCommunication);
    });
}

std::optional<std::vector<uint8_t>> RemoteHost::Call(CallId call, const ByteWriter& args) {
    uint32_t sequence = 0;
    {
        const std::lock_guard lock(m_mutex);
        if (m_broken) return std::nullopt;
        // The sequence is bumped and the old answer cleared under the lock before sending, so the
        // reader cannot store this call's answer and have it wiped afterwards.
        sequence = ++m_sequence;
        m_answer.reset();
    }
    ByteWriter frame;
    // Frame layout: 32-bit sequence, one byte call id, then the arguments.
    frame.Le32(sequence).U8(static_cast<uint8_t>(call)).Append(args.Bytes());
    // A failed send ends the connection; the reader then finds the server gone.
    if (!m_socket->Send(wire::FrameKind::Call, frame.Bytes())) return std::nullopt;
    std::unique_lock lock(m_mutex);
    // The predicate covers spurious wakeups; returning with neither set means the timeout passed.
    m_answered.wait_for(lock, m_answerTimeout, [this] { return m_answer || m_broken; });
    if (m_answer) return std::exchange(m_answer, std::nullopt);
    // A server that does not answer in time has failed like one that went away.
    if (!m_broken) m_socket->Shutdown();
    return std::nullopt;
}

int RemoteHost::Simple(CallId call, const ByteWriter& args) {
    const auto answer = Call(call, args);
    if (!answer) return 0;
    ByteReader in(*answer);
    // The first 32-bit word is the result; an answer shorter than four bytes gives 0.
    const uint32_t result = in.Le32();
    return in.Ok() ? static_cast<int>(result) : 0;
}

uint32_t RemoteHost::VornikBleHostInit(int logFlag, int reserved, uint16_t& ignored) {
    // Zeroed first so every failure path leaves 0 in `ignored`.
    ignored = 0;
    const auto answer = Call(CallId::Init, Args().Le32(Int(logFlag)).Le32(Int(reserved)));
    if (!answer) return 0;
    ByteReader in(*answer);
    const uint32_t messageId = in.Le32();
    const uint16_t answeredIgnored = in.Le16();
    if (!in.Ok()) return 0;
    ignored = answeredIgnored;
    // Only a non-zero message id counts as running, which allows a later HostFailure report.
    m_inbox->running = messageId != 0;
    return messageId;
}

int RemoteHost::VornikBleHostStartWnd(HostReportSink window) {
    // Stored before the call and kept even when the call fails, so report tasks that run later
    // find a window.
    m_inbox->window = std::move(window);
    return Simple(CallId::StartWnd);
}

void RemoteHost::VornikBleHostDeinit() {
    // Cleared before the call, so a server that fails during or after Deinit produces no
    // HostFailure.
    m_inbox->running = false;
    Call(CallId::Deinit);
}

int RemoteHost::VornikBleHostStartLEScan() { return Simple(CallId::StartLEScan); }

int RemoteHost::VornikBleHostStopLESearch() { return Simple(CallId::StopLESearch); }

int RemoteHost::VornikBleHostStopDeviceSearch() { return Simple(CallId::StopDeviceSearch); }

int RemoteHost::VornikBleHostSetConnectionParams(uint16_t scanInterval, uint16_t scanWindow,
                                                 uint16_t minInterval, uint16_t maxInterval,
                                                 uint16_t slaveLatency,
                                                 uint16_t supervisionTimeout) {
    return Simple(CallId::SetConnectionParams, Args()
                                                   .Le16(scanInterval)
                                                   .Le16(scanWindow)
                                                   .Le16(minInterval)
                                                   .Le16(maxInterval)
                                                   .Le16(slaveLatency)
                                                   .Le16(supervisionTimeout));
}

int RemoteHost::VornikBleHostConnect(BleAddress address) {
    ByteWriter args;
    wire::PutAddress(args, address);
    return Simple(CallId::Connect, args);
}

int RemoteHost::VornikBleHostCancelConnect() { return Simple(CallId::CancelConnect); }

int RemoteHost::VornikBleHostCancel() { return Simple(CallId::Cancel); }

int RemoteHost::VornikBleHostDisconnect(uint32_t connectionId) {
    return Simple(CallId::Disconnect, Args().Le32(connectionId));
}

int RemoteHost::VornikBleHostUpdateConnectionParams(BleAddress address, uint16_t minInterval,
                                                    uint16_t maxInterval, uint16_t slaveLatency,
                                                    uint16_t supervisionTimeout,
                                                    uint16_t minEventLength,
                                                    uint16_t maxEventLength) {
    ByteWriter args;
    wire::PutAddress(args, address);
    args.Le16(minInterval).Le16(maxInterval).Le16(slaveLatency).Le16(supervisionTimeout);
    args.Le16(minEventLength).Le16(maxEventLength);
    return Simple(CallId::UpdateConnectionParams, args);
}

int RemoteHost::VornikBleHostAcceptConnUpdate(uint32_t connectionId, uint16_t requestId,
                                              int reserved) {
    return Simple(CallId::AcceptConnUpdate,
                  Args().Le32(connectionId).Le16(requestId).Le32(Int(reserved)));
}

int RemoteHost::VornikBleHostChangeSecurityLevel(int level) {
    return Simple(CallId::ChangeSecurityLevel, Args().Le32(Int(level)));
}

int RemoteHost::VornikBleHostSetEncryption(uint32_t connectionId, int level) {
    return Simple(CallId::SetEncryption, Args().Le32(connectionId).Le32(Int(level)));
}

int RemoteHost::VornikBleHostJustWorksResult(BleAddress address, int accept, int bond) {
    ByteWriter args;
    wire::PutAddress(args, address);
    args.Le32(Int(accept)).Le32(Int(bond));
    return Simple(CallId::JustWorksResult, args);
}

// Accept is written before the address, following this method's parameter order.
int RemoteHost::VornikBleHostPasskeyNotificationResult(int accept, BleAddress address) {
    ByteWriter args;
    args.Le32(Int(accept));
    wire::PutAddress(args, address);
    return Simple(CallId::PasskeyNotificationResult, args);
}

int RemoteHost::VornikBleHostCancelBonding(BleAddress address) {
    ByteWriter args;
    wire::PutAddress(args, address);
    return Simple(CallId::CancelBonding, args);
}

int RemoteHost::VornikBleHostDebond(BleAddress address) {
    ByteWriter args;
    wire::PutAddress(args, address);
    return Simple(CallId::Debond, args);
}

int RemoteHost::VornikBleHostGetPairedDeviceList(uint16_t& count, PairedDeviceRecord*& records) {
    const auto answer = Call(CallId::GetPairedDeviceList);
    if (!answer) return 0;
    ByteReader in(*answer);
    const int result = static_cast<int>(in.Le32());
    // The vector is sized from the 16-bit count and then filled, so a count larger than the data
    // leaves the reader not Ok.
    auto list = std::make_shared<std::vector<PairedDeviceRecord>>(in.Le16());
    for (PairedDeviceRecord& record : *list) record = wire::GetPairedDevice(in);
    // Leftover bytes or a short answer give 0; `count` and `records` stay untouched, and nothing
    // is held.
    if (!in.Ok() || in.Remaining() != 0) return 0;
    if (result == 0) return 0;
    list->reserve(1);  // a real array even for no records
    // Conversion is lossless: the size came from a 16-bit count.
    count = static_cast<uint16_t>(list->size());
    records = list->data();
    // The shared vector stays alive in `held` until FreePairedDeviceList releases the same
    // pointer.
    m_inbox->held.Hold(records, std::move(list));
    return result;
}

void RemoteHost::VornikBleHostFreePairedDeviceList(PairedDeviceRecord* records) {
    m_inbox->held.Release(records);
}

int RemoteHost::VornikBleHostUpdatePairedDeviceList(const PairedDeviceRecord& record) {
    ByteWriter args;
    wire::PutPairedDevice(args, record);
    return Simple(CallId::UpdatePairedDeviceList, args);
}

int RemoteHost::VornikBleClientDiscoverDatabase(uint32_t connectionId) {
    return Simple(CallId::DiscoverDatabase, Args().Le32(connectionId));
}

int RemoteHost::VornikBleClientReadCharByHandle(uint32_t connectionId, uint16_t handle) {
    return Simple(CallId::ReadCharByHandle, Args().Le32(connectionId).Le16(handle));
}

int RemoteHost::VornikBleClientWriteCfmCharByHandle(uint32_t connectionId, uint16_t handle,
                                                    int reserved, uint16_t length,
                                                    const uint8_t* data) {
    ByteWriter args;
    args.Le32(connectionId).Le16(handle).Le32(Int(reserved));
    // Null data sends zero bytes whatever `length` says: length 4 with a null pointer sends an
    // empty value.
    wire::PutBytes(args, {data, data ? length : size_t{0}});
    return Simple(CallId::WriteCfmCharByHandle, args);
}

int RemoteHost::VornikBleClientWriteConfiguration(uint32_t connectionId, uint16_t cccdHandle,
                                                  uint16_t valueHandle, uint16_t value) {
    return Simple(CallId::WriteConfiguration,
                  Args().Le32(connectionId).Le16(cccdHandle).Le16(valueHandle).Le16(value));
}

void RemoteHost::VornikBleHostFreeMessageContents(uint32_t /*type*/, HostMessageContents contents) {
    // The type is not used; the contents alone identify the held records.
    m_inbox->held.Release(contents);
}

bool RemoteHost::DatabaseMayBeCached(uint32_t connectionId) {
    // A failed server makes Simple return 0, which reads as false.
    return Simple(CallId::DatabaseMayBeCached, Args().Le32(connectionId)) != 0;
}

}  // namespace mirelo::sim
