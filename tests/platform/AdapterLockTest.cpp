#include "platform/AdapterLock.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace mirelo::test {
namespace {

// Each process on the simulated radio gets a lock of its own, the first one free; a real
// adapter has one lock, refused to a second process until the first ends.
TEST(AdapterLock, OneHolderPerAdapterAndOneSimulatedRadioPerProcess) {
    TempDir dir;
    auto first = std::make_unique<AdapterLock>(dir.Path());
    AdapterLock second(dir.Path());
    AdapterLock third(dir.Path());
    EXPECT_EQ(first->Acquire("sim"), "sim");
    EXPECT_EQ(second.Acquire("sim"), "sim-2");
    first.reset();  // the first process ends: its radio's name is free again
    EXPECT_EQ(third.Acquire("sim"), "sim");
    EXPECT_TRUE(std::filesystem::exists(third.LockPath("sim-2")));

    AdapterLock bluez(dir.Path());
    AdapterLock otherBluez(dir.Path());
    EXPECT_EQ(bluez.Acquire("bluez"), "bluez");
    EXPECT_EQ(otherBluez.Acquire("bluez"), std::nullopt);

    // Every simulated radio's name in use: none left.
    std::vector<std::unique_ptr<AdapterLock>> radios;
    for (int i = 0; i < AdapterLock::kSimulatedRadios; ++i) {
        radios.push_back(std::make_unique<AdapterLock>(dir.Path()));
        radios.back()->Acquire("sim");
    }
    EXPECT_EQ(radios.back()->Acquire("sim"), std::nullopt);
}

// A named adapter's lock is the one the first-free choice would take under that name, so a
// batch on named adapters and processes choosing the first free one never share one.
TEST(AdapterLock, NamedAdaptersShareTheLocksOfTheFirstFreeChoice) {
    TempDir dir;
    AdapterLock named(dir.Path());
    AdapterLock again(dir.Path());
    AdapterLock chosen(dir.Path());
    AdapterLock hci(dir.Path());
    AdapterLock otherHci(dir.Path());
    EXPECT_TRUE(named.AcquireNamed("sim"));
    EXPECT_FALSE(again.AcquireNamed("sim"));
    EXPECT_EQ(chosen.Acquire("sim"), "sim-2");
    EXPECT_FALSE(again.AcquireNamed("sim-2"));
    EXPECT_TRUE(hci.AcquireNamed("hci1"));
    EXPECT_FALSE(otherHci.AcquireNamed("hci1"));
    EXPECT_TRUE(otherHci.AcquireNamed("hci0"));
}

}  // namespace
}  // namespace mirelo::test
