/*
 * Checks the mapping from D-Bus error names and messages, as BlueZ returns them, to the status
 * numbers the program uses. GattFailureOf takes the error name, its message text and whether the
 * call was a write, and returns a status plus a retry flag. BondStatusOf takes only the error name
 * and returns a bonding status.
 */
#include <gtest/gtest.h>

#include "bluez/BluezErrors.h"

using namespace mirelo::bluez;

namespace {

// The write flag defaults to false, so read cases leave it out.
struct Case {
    const char* name;
    const char* message;
    bool retry;
    uint16_t status;
    bool write = false;
};

TEST(BluezErrorsTest, MapsGattErrorsToAttStatuses) {
    // Failed messages have their hex code parsed. For example, "0x9f" becomes 0x9F and is kept,
    // while 0x0c comes back as 0x0F. A code of 0x00, an empty code or a four-digit code falls back
    // to 0x0E, the status every unmatched name also gets. InProgress is the only retrying case,
    // with status 0, and only under the org.bluez.Error prefix.
    const Case cases[] = {
        // Application errors carried by Failed keep their code.
        {"org.bluez.Error.Failed", "Operation failed with ATT error: 0x80", false, 0x80},
        {"org.bluez.Error.Failed", "Operation failed with ATT error: 0x9f", false, 0x9F},
        {"org.bluez.Error.Failed", "Operation failed with ATT error: 0x0f", false, 0x0F},
        {"org.bluez.Error.Failed", "Operation failed with ATT error: 0x0c", false, 0x0F},
        {"org.bluez.Error.Failed", "Operation failed with ATT error: 0x05", false, 0x05},
        // Failed without a readable code.
        {"org.bluez.Error.Failed", "Operation failed", false, 0x0E},
        {"org.bluez.Error.Failed", "Operation failed with ATT error: 0x", false, 0x0E},
        {"org.bluez.Error.Failed", "code 0x1234", false, 0x0E},
        {"org.bluez.Error.Failed", "Operation failed with ATT error: 0x00", false, 0x0E},
        {"org.bluez.Error.NotPermitted", "Read not permitted", false, 0x02},
        {"org.bluez.Error.NotPermitted", "Write not permitted", false, 0x03, true},
        {"org.bluez.Error.NotPermitted", "Not paired", false, 0x0F, true},
        {"org.bluez.Error.Failed", "Operation failed with ATT error: 0x80", false, 0x80, true},
        {"org.bluez.Error.NotPermitted", "Insufficient encryption", false, 0x0F},
        {"org.bluez.Error.NotPermitted", "Not paired", false, 0x0F},
        // As bluetoothd 5.66 words each ATT code (src/gatt-client.c create_gatt_dbus_error).
        {"org.bluez.Error.NotAuthorized", "Not Authorized", false, 0x08},
        {"org.bluez.Error.NotAuthorized", "Not Authorized", false, 0x08, true},
        {"org.bluez.Error.NotSupported", "Not Supported", false, 0x06},
        {"org.bluez.Error.InvalidArguments", "Invalid offset", false, 0x07},
        {"org.bluez.Error.InvalidArguments", "Invalid Length", false, 0x0D, true},
        {"org.bluez.Error.InvalidArguments", "Invalid arguments in method call", false, 0x0E},
        {"org.bluez.Error.InProgress", "In Progress", true, 0},
        {"org.bluez.Error.NotConnected", "Not Connected", false, 0x0E},
        {"org.freedesktop.DBus.Error.NoReply", "Timeout", false, 0x0E},
        {"org.freedesktop.DBus.Error.UnknownObject", "", false, 0x0E},
        {"org.other.Error.InProgress", "", false, 0x0E},
    };
    for (const auto& c : cases) {
        // The trace names both strings so that a failing row can be told apart from rows sharing
        // the same error name.
        SCOPED_TRACE(std::string(c.name) + " / " + c.message);
        const GattFailure failure = GattFailureOf(c.name, c.message, c.write);
        EXPECT_EQ(failure.retry, c.retry);
        EXPECT_EQ(failure.status, c.status);
    }
}

TEST(BluezErrorsTest, MapsPairErrorsToBondingStatuses) {
    // AlreadyExists counts as success and maps to 0.
    EXPECT_EQ(BondStatusOf("org.bluez.Error.AlreadyExists"), 0);
    EXPECT_EQ(BondStatusOf("org.bluez.Error.AuthenticationCanceled"), kBondCancelled);
    EXPECT_EQ(BondStatusOf("org.bluez.Error.AuthenticationFailed"), kBondWrongPasskey);
    EXPECT_EQ(BondStatusOf("org.bluez.Error.AuthenticationRejected"), kBondDeclined);
    // A D-Bus NoReply to pairing is treated the same as a rejection.
    EXPECT_EQ(BondStatusOf("org.freedesktop.DBus.Error.NoReply"), kBondDeclined);
}

}  // namespace
