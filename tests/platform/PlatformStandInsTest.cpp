#include <gtest/gtest.h>

#include <QSettings>
#include <string>

#include "platform/FileInstanceLock.h"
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
