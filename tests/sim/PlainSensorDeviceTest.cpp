// The plain sensor over the simulated radio: its answers, its notifications and its faults.

#include "SimHostFixture.h"
#include "sim/SimUuids.h"

using namespace mirelo;
using namespace mirelo::sim;
using namespace mirelo::sim::test;

namespace {

// Adds one plain sensor named "Thermo" at the fixture's address with a battery level of 37; extra
// fields must begin with a comma.
class PlainSensorDeviceTest : public SimHostTest {
protected:
    void Add(const std::string& fields = "") {
        AddFromFleet(std::string(R"({"name": "Thermo", "address": ")") + kAddressText +
                     R"(", "type": "plain", "batteryLevel": 37)" + fields + "}");
    }
    // The value of the read answer, as text.
    std::string Read(uint16_t service, uint16_t characteristic) {
        // Waits 100 ms for the answer and returns the hex from '[' of the last ReadConfirm, or
        // "none" when nothing was answered.
        ble->QueueRead(Handle(service, characteristic));
        loop.AdvanceBy(100);
        const Strings reads = Take({"ReadConfirm"});
        return reads.empty() ? "none" : reads.back().substr(reads.back().find('['));
    }
};

// The hex of the text's raw bytes, to compare text values with the read answers.
std::string HexOf(const std::string& text) { return Hex(Bytes(text.begin(), text.end())); }

}  // namespace

TEST_F(PlainSensorDeviceTest, AnswersFromItsSettingsAndNotifiesTheTemperatureWhileAsked) {
    Add();
    ASSERT_EQ(StartTool(), 0);
    ConnectTo();
    // 37, the file's battery level, is 0x25.
    EXPECT_EQ(Read(kBatteryService, kBatteryLevel), "[25]");
    EXPECT_EQ(Read(kEnvironmentalSensingService, kTemperature), "[66 08]");  // 21.50 C
    // The serial number is the device address as text without its colons.
    EXPECT_EQ(Read(kDeviceInformationService, kSerialNumber), HexOf("00025b00a5a5"));
    EXPECT_EQ(Read(kDeviceInformationService, kModelNumber), HexOf("Sensor T1"));
    EXPECT_NE(Handle(kDeviceInformationService, kManufacturerName), 0);
    EXPECT_NE(Handle(kDeviceInformationService, kFirmwareRevision), 0);

    const uint16_t temperature = Handle(kEnvironmentalSensingService, kTemperature);
    const uint16_t cccd = Handle(kEnvironmentalSensingService, kTemperature, true);
    // Nothing is notified until the CCCD is written with 1.
    loop.AdvanceBy(3000);
    EXPECT_EQ(Take({"ValueNotification"}), Strings{});
    ble->QueueConfigWrite(temperature, cccd, 1);
    // 3100 ms rather than 3000, so the third notification at one a second is surely inside the
    // wait.
    loop.AdvanceBy(3100);
    EXPECT_EQ(Take({"ValueNotification"}).size(), 3u);  // one a second
    ble->QueueConfigWrite(temperature, cccd, 0);
    loop.AdvanceBy(3000);
    EXPECT_EQ(Take({"ValueNotification"}), Strings{});
}

// Two setups in one test; ble and host are reset between them so the second device is added to a
// fresh host.
TEST_F(PlainSensorDeviceTest, FaultKnobsSlowItDownOrLoseTheLink) {
    {
        SCOPED_TRACE("slow responses");
        Add(R"(, "faults": {"slowResponsesMs": 500})");
        ASSERT_EQ(StartTool(), 0);
        ConnectTo();
        // 560 ms with slowResponsesMs set to 500.
        EXPECT_EQ(
            TimeTo("ReadConfirm", [&] { ble->QueueRead(Handle(kBatteryService, kBatteryLevel)); }),
            560u);
    }
    ble.reset();
    host.reset();
    {
        SCOPED_TRACE("link lost");
        Add(R"(, "faults": {"dropLinkAfterMs": 2000})");
        ASSERT_EQ(StartTool(), 0);
        ConnectTo();
        // Lost 2 s after the connection came up, noticed at the supervision timeout.
        const Strings up = Take({"ConnectConfirm"});
        ASSERT_EQ(up.size(), 1u);
        // The report starts with "@" and the loop time, which substr(1) skips before it is read as
        // a number.
        const uint64_t connected = std::stoull(up[0].substr(1));
        loop.AdvanceBy(8000);
        // The link drops 2000 ms after connecting and is reported 7000 ms after connecting, so
        // 5000 ms pass before the disconnection is reported.
        EXPECT_EQ(Take({"Disconnected"}), Strings{"@" + std::to_string(connected + 7000) +
                                                  " Disconnected source 2 reason 8"});
    }
}
