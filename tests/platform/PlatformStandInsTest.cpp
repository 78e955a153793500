#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileInstanceLock.h"
#include "platform/QtEventLoop.h"
#include "platform/QtSettingsStore.h"
#include "support/TempDir.h"

using namespace mirelo;
using mirelo::test::TempDir;

namespace {
const char* kKey = "Software\\Vornik Labs\\Vornik Mirelo Over-the-Air Updater\\3.0.0.5";
}

TEST(QtSettingsStore, KeepsTypedValuesPerVersionGroup) {
    TempDir dir;
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                       QString::fromStdString(dir.Path().string()));
    const std::string longPath(259, 'p');
    {
        QtSettingsStore store;
        ASSERT_TRUE(store.OpenKey(kKey));
        EXPECT_FALSE(store.ReadNumber("LogToText"));
        store.WriteNumber("LogToText", 1);
        store.WriteString("Image Path", longPath);
        store.WriteString("SecretKey", "not a number");
        store.CloseKey();
    }
    QtSettingsStore store;
    ASSERT_TRUE(store.OpenKey(kKey));
    EXPECT_EQ(store.ReadNumber("LogToText"), 1u);
    EXPECT_EQ(store.ReadString("Image Path", 259), longPath);
    EXPECT_FALSE(store.ReadString("Image Path", 258));  // larger than its buffer
    EXPECT_FALSE(store.ReadNumber("SecretKey"));        // not a number
    store.CloseKey();

    QtSettingsStore otherVersion;
    ASSERT_TRUE(
        otherVersion.OpenKey("Software\\Vornik Labs\\Vornik Mirelo Over-the-Air Updater\\ERROR"));
    EXPECT_FALSE(otherVersion.ReadNumber("LogToText"));
    EXPECT_TRUE(std::filesystem::exists(dir.Path() / "Vornik Labs" /
                                        "Vornik Mirelo Over-the-Air Updater.ini"));
}

TEST(FileInstanceLock, RefusesASecondHolder) {
    TempDir dir;
    const std::string name = "{68730F6C-4BE3-420c-8CBF-05B5CC860060}";
    auto first = std::make_unique<FileInstanceLock>(dir.Path());
    FileInstanceLock second(dir.Path());
    EXPECT_TRUE(first->Acquire(name));
    EXPECT_FALSE(second.Acquire(name));
    first.reset();  // the first copy ends
    EXPECT_TRUE(second.Acquire(name));
}

TEST(QtEventLoop, RunsPostedTasksInOrderAndInvokesFromOtherThreads) {
    int argc = 1;
    char name[] = "platform_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QtEventLoop loop;
    std::vector<int> order;
    bool invoked = false;
    loop.Post([&] { order.push_back(1); });
    loop.Post([&] { order.push_back(2); });
    std::thread other([&] { loop.InvokeAndWait([&] { invoked = loop.IsLoopThread(); }); });
    EXPECT_TRUE(loop.RunUntil([&] { return invoked; }));
    other.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_FALSE(loop.KillTimer(42));
}

TEST(QtEventLoop, ATimerReArmedOrReplacedInItsOwnTickRunsTheNewTask) {
    int argc = 1;
    char name[] = "platform_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QtEventLoop loop;
    std::vector<std::string> ticks;
    loop.SetTimer(7, 10, [&] {
        ticks.push_back("first");
        // Replaced by its own tick: the new task runs from now on, the old one never again.
        loop.SetTimer(7, 10, [&] {
            ticks.push_back("second");
            if (ticks.size() == 3) {
                EXPECT_TRUE(loop.KillTimer(7));
            }
        });
    });
    EXPECT_TRUE(loop.RunUntil([&] { return ticks.size() == 3; }));
    EXPECT_FALSE(loop.KillTimer(7));  // stopped already
    // Armed again after the kill, with a task of its own.
    loop.SetTimer(7, 10, [&] {
        ticks.push_back("third");
        loop.KillTimer(7);
    });
    EXPECT_TRUE(loop.RunUntil([&] { return ticks.size() == 4; }));
    EXPECT_EQ(ticks, (std::vector<std::string>{"first", "second", "second", "third"}));
}
