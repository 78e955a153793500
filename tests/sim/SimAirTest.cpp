// The shared simulated air: several host stacks over one fleet, on one adapter and on several.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ble/HostReports.h"
#include "core/BleAddress.h"
#include "core/ManualEventLoop.h"
#include "sim/AttributeTable.h"
#include "sim/SimAir.h"
#include "sim/SimHost.h"
#include "sim/SimPeripheral.h"
#include "support/TempDir.h"

using namespace mirelo;
using namespace mirelo::sim;

namespace {

using Strings = std::vector<std::string>;

std::string DeviceAddress(int index) {
    char text[32];
    std::snprintf(text, sizeof text, "00:02:5b:00:c2:%02x", index + 1);
    return text;
}

BleAddress Addr(int index) {
    BleAddress address;
    EXPECT_TRUE(ParseAddressText(DeviceAddress(index), address));
    return address;
}

// A fleet of `count` plain sensors advertising every 100 ms.
std::string FleetText(int count, const std::string& security = "none") {
    std::string devices;
    for (int i = 0; i < count; ++i) {
        devices += std::string(i ? "," : "") + R"({"name": "Sensor", "type": "plain", )" +
                   R"("advertisingIntervalMs": 100, "security": ")" + security +
                   R"(", "address": ")" + DeviceAddress(i) + R"("})";
    }
    return R"({"devices": [)" + devices + "]}";
}

// One host stack of the air, as a tool would drive it: every report is written down
// ("ConnectConfirm 0 1") and released; `onWriteConfirm` may answer a write confirmation.
class Station {
public:
    Station(ManualEventLoop& loop, std::unique_ptr<MireloHost> stack)
        : host(std::move(stack)), m_loop(loop) {
        uint16_t ignored = 0;
        EXPECT_NE(host->VornikBleHostInit(0, 0, ignored), 0u);
        EXPECT_EQ(host->VornikBleHostStartWnd([this](uint32_t type, HostMessageContents contents) {
            Handle(type, contents);
            host->VornikBleHostFreeMessageContents(type, contents);
        }),
                  1);
        // The tool's connection interval: 7.5 ms.
        EXPECT_EQ(host->VornikBleHostSetConnectionParams(0xFFFF, 0xFFFF, 6, 6, 0, 500), 1);
    }

    // Connects to the device and answers the connection id (0 when refused within 1 s).
    uint32_t Connect(int device) {
        const size_t first = reports.size();
        EXPECT_EQ(host->VornikBleHostConnect(Addr(device)), 1);
        m_loop.AdvanceBy(1000);
        for (size_t i = first; i < reports.size(); ++i) {
            unsigned status = 0, id = 0;
            if (std::sscanf(reports[i].c_str(), "ConnectConfirm %u %u", &status, &id) == 2) {
                return id;
            }
        }
        return 0;
    }
    // The devices heard since the last call.
    std::set<std::string> TakeHeard() { return std::exchange(heard, {}); }
    Strings Take(const std::string& kind) {
        Strings taken;
        for (const std::string& report : std::exchange(reports, {})) {
            if (report.rfind(kind, 0) == 0) taken.push_back(report);
        }
        return taken;
    }

    std::unique_ptr<MireloHost> host;
    Strings reports;  // everything but advertising
    std::set<std::string> heard;
    std::vector<uint64_t> writeConfirms;  // loop times
    std::function<void()> onWriteConfirm;

private:
    void Handle(uint32_t type, const HostMessageContents& contents) {
        if (const auto* value = std::get_if<uint32_t>(&contents); value && type == 1) {
            reports.push_back("HostFailure " + std::to_string(*value));
        } else if (const auto* r = HostRecord<AdvertisingReport>(contents)) {
            heard.insert(AddressToText(r->address));
        } else if (const auto* c = HostRecord<ConnectConfirm>(contents)) {
            reports.push_back("ConnectConfirm " + std::to_string(c->status) + " " +
                              std::to_string(c->connectionId));
        } else if (const auto* j = HostRecord<JustWorksRequest>(contents)) {
            host->VornikBleHostJustWorksResult(j->address, 1, 1);
        } else if (const auto* b = HostRecord<BondingResult>(contents)) {
            reports.push_back("BondingResult " + std::to_string(b->status));
        } else if (const auto* d = HostRecord<Disconnected>(contents)) {
            reports.push_back("Disconnected " + std::to_string(d->source) + " " +
                              std::to_string(d->reason));
        } else if (HostRecord<WriteConfirm>(contents)) {
            writeConfirms.push_back(m_loop.Now());
            if (onWriteConfirm) onWriteConfirm();
        }
    }

    ManualEventLoop& m_loop;
};

class SimAirTest : public ::testing::Test {
protected:
    // The air over `devices` plain sensors.
    SimAir& MakeAir(int devices, AirSettings settings, const std::string& security = "none") {
        SimOptions options;
        options.fleetFile = dir.Write("fleet.json", FleetText(devices, security));
        options.dataDirectory = dir.Path();
        std::string error;
        air.reset();  // an air's queue has the loop's timer to itself
        air = SimAir::Create(loop, options, settings, error);
        EXPECT_TRUE(air) << error;
        return *air;
    }
    Station& Open(const std::string& adapter) {
        auto host = air->OpenHost(adapter);
        EXPECT_TRUE(host);
        stations.push_back(std::make_unique<Station>(loop, std::move(host)));
        return *stations.back();
    }
    SimPeripheral& Device(int index) { return *air->Devices().at(static_cast<size_t>(index)); }

    void TearDown() override {
        stations.clear();  // hosts go before the air
        loop.RunUntilIdle();
    }

    ManualEventLoop loop;
    mirelo::test::TempDir dir;
    std::unique_ptr<SimAir> air;
    std::vector<std::unique_ptr<Station>> stations;
};

// --- every host hears every device; a linked device is not connectable for the others ---

class SimAirSharingTest : public SimAirTest,
                          public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(SimAirSharingTest, EveryHostHearsEveryDeviceAndADeviceHoldsOneLink) {
    MakeAir(3, AirSettings{{"sim", "sim-2"}, 4, 6});
    Station& first = Open(GetParam()[0]);
    Station& second = Open(GetParam()[1]);
    const std::set<std::string> all{DeviceAddress(0), DeviceAddress(1), DeviceAddress(2)};
    ASSERT_EQ(first.host->VornikBleHostStartLEScan(), 1);
    ASSERT_EQ(second.host->VornikBleHostStartLEScan(), 1);
    loop.AdvanceBy(500);
    EXPECT_EQ(first.TakeHeard(), all);
    EXPECT_EQ(second.TakeHeard(), all);

    // The first links device 0: the second no longer hears it, and its connection attempt
    // is not answered.
    const uint32_t id = first.Connect(0);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(Device(0).Connected());
    second.TakeHeard();
    EXPECT_EQ(second.host->VornikBleHostConnect(Addr(0)), 1);
    loop.AdvanceBy(10000);
    EXPECT_EQ(second.Take("ConnectConfirm"), Strings{});
    EXPECT_EQ(second.TakeHeard(), (std::set<std::string>{DeviceAddress(1), DeviceAddress(2)}));

    // Once the first lets go, the second's attempt goes through.
    ASSERT_EQ(first.host->VornikBleHostDisconnect(id), 1);
    loop.AdvanceBy(1000);
    EXPECT_EQ(first.Take("Disconnected"), Strings{"Disconnected 0 22"});
    EXPECT_EQ(second.Take("ConnectConfirm"), Strings{"ConnectConfirm 0 1"});
    EXPECT_TRUE(Device(0).Connected());

    // A host that goes away while linked gives the device back to the air.
    first.TakeHeard();
    stations.pop_back();
    EXPECT_FALSE(Device(0).Connected());
    loop.AdvanceBy(500);
    EXPECT_EQ(first.TakeHeard(), all);
    EXPECT_NE(first.Connect(0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Adapters, SimAirSharingTest,
                         ::testing::Values(std::vector<std::string>{"sim", "sim"},
                                           std::vector<std::string>{"sim", "sim-2"}));

// --- the link limit ---

TEST_F(SimAirTest, AnAdapterHoldsAtMostItsLinksOverAllItsHosts) {
    MakeAir(4, AirSettings{{"sim", "sim-2"}, 2, 6});
    Station& a = Open("sim");
    Station& b = Open("sim");
    Station& c = Open("sim");
    Station& other = Open("sim-2");
    ASSERT_NE(a.Connect(0), 0u);

    // Two attempts while one place is left: the first link takes it, the other attempt is
    // refused when its device is heard.
    ASSERT_EQ(b.host->VornikBleHostConnect(Addr(1)), 1);
    ASSERT_EQ(c.host->VornikBleHostConnect(Addr(2)), 1);
    loop.AdvanceBy(1000);
    EXPECT_EQ(b.Take("ConnectConfirm"), Strings{"ConnectConfirm 0 1"});
    EXPECT_EQ(c.Take("ConnectConfirm"), Strings{"ConnectConfirm 9 0"});
    EXPECT_FALSE(Device(2).Connected());

    // A full adapter refuses at once; another adapter is not affected.
    const uint64_t asked = loop.Now();
    ASSERT_EQ(c.host->VornikBleHostConnect(Addr(3)), 1);
    loop.RunUntilIdle();
    EXPECT_EQ(loop.Now(), asked);
    EXPECT_EQ(c.Take("ConnectConfirm"), Strings{"ConnectConfirm 9 0"});
    EXPECT_NE(other.Connect(3), 0u);

    // A place comes free with the end of a link.
    ASSERT_EQ(a.host->VornikBleHostDisconnect(1), 1);
    loop.AdvanceBy(100);
    EXPECT_NE(c.Connect(2), 0u);
}

// --- the shared air ---

struct AirtimeCase {
    int links;
    double msPerWrite;
};

class SimAirAirtimeTest : public SimAirTest, public ::testing::WithParamInterface<AirtimeCase> {};

TEST_P(SimAirAirtimeTest, BusyLinksBeyondTheAirStretchEveryLinksWrites) {
    const auto [links, msPerWrite] = GetParam();
    MakeAir(links, AirSettings{{"sim"}, 8, 6});
    // The CCCD of the sensor's notifying characteristic takes acknowledged writes.
    const AttributeTable table(Device(0).Model().Services());
    uint16_t cccd = 1;
    while (!table.ByCccdHandle(cccd)) ++cccd;
    const uint16_t value = table.ByCccdHandle(cccd)->valueHandle;

    constexpr size_t kWrites = 41;
    for (int i = 0; i < links; ++i) {
        Station& station = Open("sim");
        const uint32_t id = station.Connect(i);
        ASSERT_NE(id, 0u);
        // Stop and wait: the next write as soon as the last is confirmed.
        station.onWriteConfirm = [&station, id, cccd, value] {
            if (station.writeConfirms.size() < kWrites) {
                station.host->VornikBleClientWriteConfiguration(id, cccd, value, 0);
            }
        };
    }
    for (auto& station : stations) {
        station->host->VornikBleClientWriteConfiguration(1, cccd, value, 0);
    }
    loop.AdvanceBy(5000);
    for (auto& station : stations) {
        ASSERT_EQ(station->writeConfirms.size(), kWrites);
        const double per =
            static_cast<double>(station->writeConfirms.back() - station->writeConfirms.front()) /
            (kWrites - 1);
        EXPECT_NEAR(per, msPerWrite, 0.1) << links << " links";
    }
}

// 7.5 ms events, two per write; six links at the full rate, eight at 8/6 of the interval.
INSTANTIATE_TEST_SUITE_P(Links, SimAirAirtimeTest,
                         ::testing::Values(AirtimeCase{1, 15.0}, AirtimeCase{6, 15.0},
                                           AirtimeCase{8, 20.0}));

// --- an adapter pulled out ---

TEST_F(SimAirTest, UnpluggedAdapterFailsItsHostsAndFreesTheirDevices) {
    MakeAir(2, AirSettings{{"sim", "sim-2"}, 4, 6});
    Station& linked = Open("sim");
    Station& idle = Open("sim");
    Station& other = Open("sim-2");
    ASSERT_NE(linked.Connect(0), 0u);
    ASSERT_EQ(other.host->VornikBleHostConnect(Addr(0)), 1);
    loop.AdvanceBy(1000);
    ASSERT_EQ(other.Take("ConnectConfirm"), Strings{});
    linked.Take("");

    air->Unplug("sim");
    loop.AdvanceBy(1000);
    // Both hosts on the adapter fail without reporting their links; their device is free
    // at once, and the waiting host on the other adapter gets it.
    EXPECT_EQ(linked.reports, Strings{"HostFailure 2"});
    EXPECT_EQ(idle.reports, Strings{"HostFailure 2"});
    EXPECT_EQ(other.Take("ConnectConfirm"), Strings{"ConnectConfirm 0 1"});
    EXPECT_TRUE(Device(0).Connected());

    uint16_t ignored = 0;
    EXPECT_EQ(linked.host->VornikBleHostStartLEScan(), 0);
    EXPECT_EQ(linked.host->VornikBleHostConnect(Addr(1)), 0);
    EXPECT_EQ(linked.host->VornikBleHostInit(0, 0, ignored), 0u);
    EXPECT_FALSE(air->OpenHost("sim"));
    EXPECT_FALSE(air->OpenHost("sim-3"));
    EXPECT_TRUE(air->OpenHost("sim-2"));
}

// --- pairings ---

TEST_F(SimAirTest, PairingsBelongToTheAdapterAndAllItsHosts) {
    const AirSettings settings{{"sim", "sim-2"}, 4, 6};
    MakeAir(1, settings, "justworks");
    Station& bonding = Open("sim");
    const uint32_t id = bonding.Connect(0);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(bonding.host->VornikBleHostSetEncryption(id, 1), 1);
    loop.AdvanceBy(1000);
    ASSERT_EQ(bonding.Take("BondingResult"), Strings{"BondingResult 0"});

    const auto stored = [this](const std::string& adapter) {
        Station& station = Open(adapter);
        uint16_t count = 0;
        PairedDeviceRecord* records = nullptr;
        EXPECT_EQ(station.host->VornikBleHostGetPairedDeviceList(count, records), 1);
        station.host->VornikBleHostFreePairedDeviceList(records);
        return count;
    };
    EXPECT_EQ(stored("sim"), 1);
    EXPECT_EQ(stored("sim-2"), 0);

    // Kept in the data directory for the next run of the tool.
    stations.clear();
    MakeAir(1, settings, "justworks");
    EXPECT_EQ(stored("sim"), 1);
    EXPECT_EQ(stored("sim-2"), 0);
}

// --- what the air refuses ---

TEST_F(SimAirTest, RefusesBadSettings) {
    const auto fleet = dir.Write("fleet.json", FleetText(1));
    struct Case {
        AirSettings settings;
        double speed;
        std::string fleetFile;
    };
    const std::vector<Case> cases{
        {AirSettings{{}, 4, 6}, 1.0, fleet},
        {AirSettings{{"sim", "sim"}, 4, 6}, 1.0, fleet},
        {AirSettings{{"sim", ""}, 4, 6}, 1.0, fleet},
        {AirSettings{{"sim"}, 0, 6}, 1.0, fleet},
        {AirSettings{{"sim"}, 4, 0}, 1.0, fleet},
        {AirSettings{{"sim"}, 4, 6}, -1.0, fleet},
        {AirSettings{{"sim"}, 4, 6}, 1.0, (dir / "missing.json").string()},
    };
    for (const Case& c : cases) {
        SimOptions options;
        options.fleetFile = c.fleetFile;
        options.speed = c.speed;
        options.dataDirectory = dir.Path();
        std::string error;
        EXPECT_FALSE(SimAir::Create(loop, options, c.settings, error));
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
