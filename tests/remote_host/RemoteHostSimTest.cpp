// A simulated host with a fleet served to a client, as a worker process uses the shared air.

#include <gtest/gtest.h>

#include <algorithm>

#include "remote_host/HostServerThread.h"
#include "sim/FleetFile.h"
#include "sim/RemoteHost.h"
#include "sim/SimHost.h"
#include "sim/SimRadio.h"
#include "support/TempDir.h"

namespace mirelo::test {
namespace {

constexpr const char* kFleet = R"({"devices": [
  {"name": "Mirelo Thermometer", "address": "00:02:5b:00:c2:01", "type": "plain",
   "advertisingIntervalMs": 20, "batteryLevel": 87}
]})";

class RemoteHostSimTest : public ::testing::Test {
protected:
    // Builds the server with a factory that it calls with the server's loop and an adapter name.
    // Any name but "sim0" gets nullptr, which the second test relies on when it asks for "sim1".
    // The "sim0" host is built from kFleet, and each parsed device is moved into it.
    void SetUp() override {
        server = std::make_unique<HostServerThread>(
            [this](EventLoop& serverLoop,
                   const std::string& adapter) -> std::unique_ptr<MireloHost> {
                if (adapter != "sim0") return nullptr;
                sim::Fleet fleet;
                std::string error;
                EXPECT_TRUE(sim::FleetFile::Parse(kFleet, "fleet", fleet, error)) << error;
                fleet.host.speed = 0;
                auto host = std::make_unique<sim::SimHost>(serverLoop, fleet.host);
                for (auto& device : fleet.devices) {
                    host->AddDevice(std::move(device.config), std::move(device.model));
                }
                // Kept only as a raw pointer while the unique_ptr goes to the server. The test
                // reads it only inside server->Invoke, so it is touched on the server's own
                // thread.
                served = host.get();
                return host;
            },
            dir.Path());
    }

    // Connects to the server's socket for "sim0" and starts the client's window. Its callback
    // appends each report's type and contents to kept, where Next looks for them. Init must answer
    // kReportMessageId and start must answer 1 before any step of a test runs.
    void Connect() {
        std::string error;
        remote = sim::RemoteHost::Connect(loop, server->SocketPath(), "sim0", error);
        ASSERT_TRUE(remote) << error;
        uint16_t ignored = 0;
        ASSERT_EQ(remote->VornikBleHostInit(0, 0, ignored), sim::SimHost::kReportMessageId);
        ASSERT_EQ(remote->VornikBleHostStartWnd(
                      [this](uint32_t type, HostMessageContents c) { kept.emplace_back(type, c); }),
                  1);
    }

    // The next report of `type` after those already looked at, waited for; nullptr when none
    // comes.
    template <class R>
    const R* Next(HostMessageType type) {
        // Scans kept from seen onward while RunFor runs the loop, so reports that arrive meanwhile
        // are checked too. seen moves past every entry looked at, matching or not. With kept
        // holding an advert and then a connect confirm, Next<ConnectConfirm> leaves seen at 2, and
        // a later Next<AdvertisingReport> no longer finds that advert.
        const R* found = nullptr;
        RunFor(loop, [&] {
            for (; !found && seen < kept.size(); ++seen) {
                if (kept[seen].first == static_cast<uint32_t>(type)) {
                    found = HostRecord<R>(kept[seen].second);
                }
            }
            return found != nullptr;
        });
        return found;
    }

    // Members are destroyed in reverse order: remote goes first, then server, then loop, and dir
    // last, whose path the server was given.
    TempDir dir;
    PollEventLoop loop;
    sim::SimHost* served = nullptr;  // lives on the server's thread
    std::unique_ptr<HostServerThread> server;
    std::unique_ptr<sim::RemoteHost> remote;
    // Holds each report as the callback received it. Records behind pointers stay the client's
    // until passed back to VornikBleHostFreeMessageContents, which is why advert and the other
    // pointers from Next stay usable for the whole test.
    std::vector<std::pair<uint32_t, HostMessageContents>> kept;
    size_t seen = 0;
};

TEST_F(RemoteHostSimTest, ScanConnectDiscoverReadWriteNotifyAndDisconnect) {
    Connect();
    ASSERT_EQ(remote->VornikBleHostStartLEScan(), 1);
    const AdvertisingReport* advert = Next<AdvertisingReport>(HostMessageType::AdvertisingReport);
    ASSERT_TRUE(advert);
    EXPECT_EQ(advert->name, "Mirelo Thermometer");
    EXPECT_EQ(AddressToText(advert->address), "00:02:5b:00:c2:01");
    // Scanning stops once one advert is in hand. Its address is still used below to connect.
    EXPECT_EQ(remote->VornikBleHostStopLESearch(), 1);

    ASSERT_EQ(remote->VornikBleHostConnect(advert->address), 1);
    const ConnectConfirm* connected = Next<ConnectConfirm>(HostMessageType::ConnectConfirm);
    ASSERT_TRUE(connected);
    ASSERT_EQ(connected->status, 0);
    const uint32_t link = connected->connectionId;

    ASSERT_EQ(remote->VornikBleClientDiscoverDatabase(link), 1);
    const DatabaseDiscovered* database =
        Next<DatabaseDiscovered>(HostMessageType::DatabaseDiscovered);
    ASSERT_TRUE(database);
    ASSERT_EQ(database->status, 0);
    // A handle stays 0 when its characteristic or descriptor is not found, so the check below
    // fails if the served database lacks any of the three.
    uint16_t battery = 0, temperature = 0, temperatureCccd = 0;
    for (const auto& service : database->services) {
        for (const auto& ch : service.characteristics) {
            if (ch.uuid.value16 == 0x2a19) battery = ch.valueHandle;
            if (ch.uuid.value16 != 0x2a6e) continue;
            temperature = ch.valueHandle;
            for (const auto& d : ch.descriptors) {
                if (d.uuid.value16 == 0x2902) temperatureCccd = d.handle;
            }
        }
    }
    ASSERT_TRUE(battery && temperature && temperatureCccd);

    ASSERT_EQ(remote->VornikBleClientReadCharByHandle(link, battery), 1);
    const ReadConfirm* read = Next<ReadConfirm>(HostMessageType::ReadConfirm);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 0);
    // 87 is the batteryLevel given in kFleet.
    EXPECT_EQ(read->value, std::vector<uint8_t>{87});

    const uint8_t level = 50;
    ASSERT_EQ(remote->VornikBleClientWriteCfmCharByHandle(link, battery, 0, 1, &level), 1);
    const WriteConfirm* written = Next<WriteConfirm>(HostMessageType::WriteConfirm);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->status, sim::SimHost::kAttWriteNotPermitted);
    EXPECT_EQ(written->handle, battery);

    // Writes 1 to the temperature characteristic's configuration descriptor. The confirm carries
    // kConfigurationWriteKind and the descriptor's handle, and a notification on the temperature
    // value handle follows it.
    ASSERT_EQ(remote->VornikBleClientWriteConfiguration(link, temperatureCccd, temperature, 1), 1);
    const WriteConfirm* configured = Next<WriteConfirm>(HostMessageType::WriteConfirm);
    ASSERT_TRUE(configured);
    EXPECT_EQ(configured->status, 0);
    EXPECT_EQ(configured->messageKind, sim::SimHost::kConfigurationWriteKind);
    EXPECT_EQ(configured->handle, temperatureCccd);
    const ValueNotification* notified = Next<ValueNotification>(HostMessageType::ValueNotification);
    ASSERT_TRUE(notified);
    EXPECT_EQ(notified->handle, temperature);
    // The two bytes read little-endian give 0x0866, which is 2150 hundredths.
    EXPECT_EQ(notified->value, (std::vector<uint8_t>{0x66, 0x08}));  // 21.50 degrees

    ASSERT_EQ(remote->VornikBleHostDisconnect(link), 1);
    const Disconnected* ended = Next<Disconnected>(HostMessageType::Disconnected);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->source, sim::SimHost::kSourceLocal);

    // Every record is the client's own until its window lets go; the server kept none.
    const auto records = std::count_if(kept.begin(), kept.end(), [](const auto& report) {
        return report.second.index() > 1;  // neither empty nor a plain value
    });
    EXPECT_EQ(remote->OutstandingRecords(), static_cast<size_t>(records));
    for (const auto& [type, contents] : kept)
        remote->VornikBleHostFreeMessageContents(type, contents);
    EXPECT_EQ(remote->OutstandingRecords(), 0u);
    // 99 stays if the invoked lambda never ran, so that case fails the check instead of passing on
    // a default 0.
    size_t serverHeld = 99;
    server->Invoke([&](sim::HostServer&) { serverHeld = served->OutstandingRecords(); });
    EXPECT_EQ(serverHeld, 0u);
}

// With airSocket set, SimRadio takes its host from the server rather than building one: LocalHost
// is null and the server counts one client.
TEST_F(RemoteHostSimTest, ARadioOnTheAirUsesTheServedHostAndItsDongleIsUnpluggedWithTheAdapter) {
    sim::SimOptions options;
    options.dataDirectory = dir / "data";
    options.airSocket = server->SocketPath();
    options.adapter = "sim0";
    std::string error;
    auto radio = sim::SimRadio::Create(loop, options, error);
    ASSERT_TRUE(radio) << error;
    EXPECT_EQ(radio->LocalHost(), nullptr);
    uint16_t ignored = 0;
    EXPECT_EQ(radio->Host().VornikBleHostInit(0, 0, ignored), sim::SimHost::kReportMessageId);
    size_t clients = 0;
    server->Invoke([&](sim::HostServer& s) { clients = s.ClientCount(); });
    EXPECT_EQ(clients, 1u);

    std::vector<uint32_t> changes;
    radio->Dongle().SetDeviceChangeHandler([&](uint32_t code) { changes.push_back(code); });
    // Removing "sim1" reaches no client of this radio. Only removing "sim0" reaches its dongle, as
    // one change code, after which the dongle is absent.
    server->Invoke([](sim::HostServer& s) {
        s.AdapterGone("sim1");
        s.AdapterGone("sim0");
    });
    ASSERT_TRUE(RunFor(loop, [&] { return !changes.empty(); }));
    EXPECT_EQ(changes, std::vector<uint32_t>{sim::SimDongle::kDeviceRemoveComplete});
    EXPECT_EQ(radio->Dongle().Current().presence, sim::SimDongle::Presence::Absent);

    // No radio can be made for "sim1", because the factory returns no host for it, and the error
    // text names the adapter.
    options.adapter = "sim1";
    EXPECT_EQ(sim::SimRadio::Create(loop, options, error), nullptr);
    EXPECT_NE(error.find("sim1"), std::string::npos) << error;
}

}  // namespace
}  // namespace mirelo::test
