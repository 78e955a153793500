// The window on Qt's own loop, as the tool runs it, over a simulated link with no latency.

#include <QEvent>
#include <QObject>
#include <QProgressBar>
#include <algorithm>
#include <set>

#include "platform/QtEventLoop.h"
#include "support/FakeUserPrompts.h"
#include "ui/WindowTest.h"

using namespace mirelo;
using namespace mirelo::test;

namespace {

// Notes the value of a progress bar each time it is painted.
class PaintedValues : public QObject {
public:
    explicit PaintedValues(QProgressBar* bar) : m_bar(bar) { bar->installEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_bar && event->type() == QEvent::Paint) values.insert(m_bar->value());
        return false;
    }
    std::set<int> values;

private:
    QProgressBar* m_bar;
};

}  // namespace

// At no latency every answer is due the moment its request goes out; the transfer still runs
// in turns with the loop's own events between them, so the window repaints its progress bar
// as the run goes instead of once at its end.
TEST(QtLoopWindowTest, TheProgressBarIsRepaintedDuringARunWithNoLinkLatency) {
    TestApplication();
    QtEventLoop loop;
    TempDir dir;
    FakeAesLibrary aes;
    FakeUserPrompts prompts;
    MemorySettingsStore settings;
    std::set<std::string> heldLocks;
    MemoryInstanceLock instanceLock{heldLocks};
    FixedWallClock clock;
    sim::SimOptions options;
    options.speed = 0;
    options.dumpDirectory = dir / "dump";
    options.dataDirectory = dir / "data";
    std::filesystem::create_directories(options.dumpDirectory);
    std::string error;
    const auto radio = sim::SimRadio::Create(loop, options, error);
    ASSERT_TRUE(radio) << error;
    AppServices services{loop,    radio->Host(), aes,          radio->Dongle(),
                         prompts, settings,      instanceLock, clock};
    services.logDirectory = dir.Path();
    services.workingCopy = dir / "OTATmp.Img";
    services.keyDatabase = SourceKeyDatabase();
    auto dlg = std::make_unique<COTAUpdateToolDlg>(services, "3.0.0.5");
    auto window = std::make_unique<MainWindow>(*dlg);
    ASSERT_TRUE(dlg->OnInitDialog());
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_TRUE(loop.RunUntil([&] { return !dlg->HardwareNotReady(); }));

    // 128 KiB of flash: some 11,000 writes.
    dlg->SetImagePath(dir.Write("image.xuv", SampleImage::Flash(65536, 2)).string());
    dlg->ToggleScan();
    ASSERT_TRUE(loop.RunUntil([&] { return dlg->SelectDeviceByText("Mirelo Headset"); }));
    auto* bar = qobject_cast<QProgressBar*>(window->Control(IDC_PROGRESS));
    ASSERT_TRUE(bar);
    PaintedValues painted(bar);
    dlg->UpdateOrAbort();
    ASSERT_TRUE(dlg->UpgradeInProgress());
    ASSERT_TRUE(loop.RunUntil([&] { return !dlg->UpgradeInProgress(); }));
    // The status log is drained on a timer: the outcome's line comes a little later.
    const std::string success = "Device has been updated successfully.";
    ASSERT_TRUE(loop.RunUntil([&] {
        const std::string& log = dlg->Model().Log().Text();
        return log.find(success) != std::string::npos || log.find("Error: ") != std::string::npos;
    }));
    EXPECT_NE(dlg->Model().Log().Text().find(success), std::string::npos)
        << dlg->Model().Log().Text();
    const auto between = std::count_if(painted.values.begin(), painted.values.end(),
                                       [](int value) { return value > 0 && value < 100; });
    EXPECT_GE(between, 10) << "painted at " << painted.values.size() << " values";

    window.reset();
    dlg.reset();
}
