#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>
#include <QtTest/QTest>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/ControlIds.h"
#include "app/FixedWallClock.h"
#include "app/MemoryInstanceLock.h"
#include "app/MemorySettingsStore.h"
#include "app/OTAUpdateToolDlg.h"
#include "app/SimControllerTest.h"
#include "core/ManualEventLoop.h"
#include "image/SampleImage.h"
#include "sim/SimRadio.h"
#include "support/FakeAesLibrary.h"
#include "support/TempDir.h"
#include "support/TestAes.h"
#include "ui/MainWindow.h"
#include "ui/QtPrompts.h"

namespace mirelo::test {

// The one QApplication of the test program, on Qt's offscreen platform.
inline QApplication& TestApplication() {
    static int argc = 1;
    static char name[] = "ui_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}

// The main window over a controller on the built-in simulated fleet with no link latency, on a
// manual loop; the prompts are the window's Qt dialogs.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestApplication();
        aes.routine = TestAesEncrypt;
        sim::SimOptions options;
        options.speed = simSpeed;
        options.dumpDirectory = dir / "dump";
        options.dataDirectory = dir / "data";
        std::filesystem::create_directories(options.dumpDirectory);
        std::string error;
        radio = sim::SimRadio::Create(loop, options, error);
        ASSERT_TRUE(radio) << error;
        AppServices services{loop,    radio->Host(), aes,          radio->Dongle(),
                             prompts, settings,      instanceLock, clock};
        services.logDirectory = dir.Path();
        services.workingCopy = dir / "OTATmp.Img";
        services.keyDatabase = SourceKeyDatabase();
        dlg = std::make_unique<COTAUpdateToolDlg>(services, "3.0.0.5");
        window = std::make_unique<MainWindow>(*dlg);
        prompts.SetOwner(window.get());
        updateTextAtStart = Control<QPushButton>(IDC_UPDATE)->text();
        ASSERT_TRUE(dlg->OnInitDialog());
        loop.AdvanceBy(200);
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    void TearDown() override {
        window.reset();
        dlg.reset();
    }

    template <typename Widget = QWidget>
    Widget* Control(int id) const {
        auto* widget = qobject_cast<Widget*>(window->Control(id));
        EXPECT_TRUE(widget) << "control " << id;
        return widget;
    }

    void Click(int id) { QTest::mouseClick(Control(id), Qt::LeftButton); }

    // Runs `act` on the next modal dialog once it is shown (the caller then opens it).
    static void WhenModal(std::function<void(QWidget*)> act) {
        QTimer::singleShot(0, [act] {
            QWidget* modal = QApplication::activeModalWidget();
            ASSERT_TRUE(modal) << "no modal dialog";
            act(modal);
        });
    }

    // Writes a sample image of `kind` ("eeprom" or "flash") and chooses it in the open-file
    // dialog; answers the dialog's name filters.
    QStringList ChooseImage(const std::string& kind) {
        const bool eeprom = kind == "eeprom";
        const auto path =
            dir.Write(eeprom ? "sample.img" : "sample.flash.xuv",
                      eeprom ? SampleImage::Eeprom(256, 1) : SampleImage::Flash(512, 2));
        QStringList filters;
        WhenModal([&](QWidget* modal) {
            auto* files = qobject_cast<QFileDialog*>(modal);
            ASSERT_TRUE(files);
            filters = files->nameFilters();
            files->selectFile(QString::fromStdString(path.string()));
            static_cast<QDialog*>(files)->accept();
        });
        Click(IDC_SELECT_IMAGE);
        return filters;
    }

    // Scans until `name` is listed, then clicks its row.
    void ScanAndClick(const std::string& name) {
        Click(IDC_SCAN);
        ASSERT_TRUE(loop.RunUntil([&] { return Listed(name); }));
        auto* list = Control<QTreeWidget>(IDC_DEVICE_LIST);
        const auto rows = list->findItems(QString::fromStdString(name), Qt::MatchExactly, 1);
        ASSERT_EQ(rows.size(), 1);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualItemRect(rows.front()).center());
    }

    bool Listed(const std::string& name) const {
        for (const auto& row : dlg->Model().Rows()) {
            if (row.name == name) return true;
        }
        return false;
    }

    // Grabs `widget` into screenshots/<name>.png under the working directory (the build
    // directory); answers the file's path.
    static QString Screenshot(QWidget* widget, const QString& name) {
        QDir().mkpath(QStringLiteral("screenshots"));
        const QString path =
            QDir().absoluteFilePath(QStringLiteral("screenshots/") + name + ".png");
        EXPECT_TRUE(widget->grab().save(path)) << path.toStdString();
        return path;
    }

    // Runs the loop until the window is back to idle after a run.
    void RunUntilIdleWindow() {
        const uint64_t end = loop.Now() + 120000;
        loop.RunUntil([&] {
            return loop.Now() >= end ||
                   (!dlg->UpgradeInProgress() && Control(IDC_SELECT_IMAGE)->isEnabled() &&
                    dlg->BleInterface()->State() == ConnectionState::Idle);
        });
        loop.RunUntilIdle();
    }

    double simSpeed = 0;  // no link latency unless a test sets it before SetUp
    TempDir dir;
    ManualEventLoop loop;
    FakeAesLibrary aes;
    QtPrompts prompts{loop};
    MemorySettingsStore settings;
    std::set<std::string> heldLocks;
    MemoryInstanceLock instanceLock{heldLocks};
    FixedWallClock clock;
    std::unique_ptr<sim::SimRadio> radio;
    std::unique_ptr<COTAUpdateToolDlg> dlg;
    std::unique_ptr<MainWindow> window;
    QString updateTextAtStart;
};

}  // namespace mirelo::test
