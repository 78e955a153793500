// The keyboard over the simulated radio: a HID service in front of the bootloader method,
// behind passkey bonding.

#include "SimHostFixture.h"
#include "sim/BootloaderProfile.h"
#include "sim/SimUuids.h"

using namespace mirelo;
using namespace mirelo::sim;
using namespace mirelo::sim::test;

namespace {

// Adds a single keyboard named "Keys" at the fixture's address; Add takes extra fields that begin
// with a comma.
class KeyboardDeviceTest : public SimHostTest {
protected:
    void Add(const std::string& fields = "") {
        AddFromFleet(std::string(R"({"name": "Keys", "address": ")") + kAddressText +
                     R"(", "type": "keyboard")" + fields + "}");
    }
    // True when the connected device's discovered database holds the service.
    bool Offers(const BleUuid& service) const {
        return ble->SelectedDevice()->Database().count(service) > 0;
    }
};

}  // namespace

TEST_F(KeyboardDeviceTest, OffersItsHidServiceInFrontOfTheBootloaderMethodAfterBonding) {
    Add();
    ASSERT_EQ(StartTool(), 0);
    ConnectTo();
    // 961 is the keyboard's default appearance, as no appearance is given.
    EXPECT_EQ(ble->SelectedDevice()->appearance, 961);
    EXPECT_TRUE(Offers(BleUuid::From16(kHumanInterfaceDeviceService)));
    EXPECT_TRUE(Offers(BootloaderProfile::Uuid(BootloaderProfile::kApplicationService)));
    EXPECT_TRUE(Offers(BleUuid::From16(kBatteryService)));
    const GattCharacteristic& report = ble->SelectedDevice()
                                           ->Database()
                                           .at(BleUuid::From16(kHumanInterfaceDeviceService))
                                           .characteristics.at(BleUuid::From16(kReport));
    EXPECT_NE(report.cccdHandle, 0);
    ASSERT_EQ(report.descriptors.size(), 1u);
    EXPECT_EQ(report.descriptors[0].uuid.value16, kReportReference);
    // The HID service comes first: its declaration is handle 1.
    EXPECT_EQ(Handle(kHumanInterfaceDeviceService, kHidInformation), 3);

    // Drops the reports of the connection so only the read's reports are taken below.
    Take();
    ble->QueueRead(Handle(kHumanInterfaceDeviceService, kReportMap));
    loop.AdvanceBy(5000);
    // Before bonding the read is answered with status 5; a passkey is shown, bonding follows, and
    // the last ReadConfirm carries the report map from handle 5, all within the 5 s.
    const Strings reports = Take({"ReadConfirm", "PasskeyDisplay", "BondingResult"});
    EXPECT_NE(reports.front().find("ReadConfirm status 5"), std::string::npos);
    EXPECT_NE(reports[1].find("PasskeyDisplay"), std::string::npos);
    EXPECT_NE(reports.back().find("ReadConfirm status 0 handle 5 [05 01 09 06 a1 01"),
              std::string::npos);
    EXPECT_TRUE(ble->SelectedDevice()->paired);
}

// With startMode "bootloader" the HID service is gone and the bootloader service is offered
// instead.
TEST_F(KeyboardDeviceTest, InItsBootloaderItOffersOnlyTheBootloaderService) {
    Add(R"(, "startMode": "bootloader")");
    ASSERT_EQ(StartTool(), 0);
    ConnectTo();
    EXPECT_FALSE(Offers(BleUuid::From16(kHumanInterfaceDeviceService)));
    EXPECT_TRUE(Offers(BootloaderProfile::Uuid(BootloaderProfile::kBootloaderService)));
}
