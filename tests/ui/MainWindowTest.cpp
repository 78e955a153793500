/*
 * Drives the main window through the WindowTest fixture. The tests check each control's id, class,
 * text and dialog-unit geometry against a table, then the tab order, resizing, the key box's input
 * rules, the log box's context menu, Enter and Escape handling and the About box, and they click
 * through full and aborted upgrades on two simulated devices. Controls are found by the decimal
 * string of their id, which serves as the object name. What a widget shows is compared with
 * dlg->Model(), so each test checks that the window and the controller stay in step.
 */
#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>

#include "app/TransferFigures.h"
#include "ui/DialogUnits.h"
#include "ui/WindowTest.h"

using namespace mirelo;
using namespace mirelo::test;

namespace {

// One row of the control table: the id, the Qt class name checked with inherits, the expected text
// (null skips the check) and the rectangle in dialog units, which DialogUnits::Rect converts to
// pixels.
struct ControlCase {
    int id;
    const char* kind;
    const char* text;
    int x, y, width, height;
};

// Every control with an id, in tab order.
const ControlCase kControls[] = {
    {IDC_SELECT_IMAGE, "QPushButton", "&Select Image File...", 7, 14, 66, 14},
    {IDC_IMAGE_PATH, "QLineEdit", "", 95, 14, 221, 14},
    {IDC_MITM, "QCheckBox", " Enable MITM Protection", 177, 46, 99, 10},
    {IDC_CHALLENGE_RESPONSE, "QCheckBox", " Enable Challenge-Response", 177, 77, 103, 10},
    {IDC_GENERATE_KEY, "QPushButton", "Generate New Key", 12, 94, 64, 14},
    {IDC_KEY, "QLineEdit", COTAUpdateToolDlg::kDefaultKey, 81, 94, 217, 14},
    {IDC_SCAN, "QPushButton", "S&can for Device", 7, 149, 66, 14},
    {IDC_REMOVE_PAIRING, "QPushButton", "&Remove Pairing", 77, 149, 66, 14},
    {IDC_DEVICE_LIST, "QTreeWidget", nullptr, 7, 170, 309, 107},
    {IDC_UPDATE, "QPushButton", "Upgrade", 7, 284, 66, 14},
    {IDC_PROGRESS, "QProgressBar", nullptr, 92, 284, 224, 14},
    {IDC_LOG, "QPlainTextEdit", nullptr, 7, 307, 309, 114},
    {IDC_ABOUT, "QPushButton", "&About...", 266, 423, 50, 14},
    {IDC_MIN_VOLTAGE, "QLineEdit", "0", 100, 128, 35, 14},
};

// Buttons and line edits are the only controls whose text is compared; any other widget yields an
// empty string, which is why the table gives those rows a null text.
QString ControlText(QWidget* widget) {
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) return edit->text();
    return {};
}

TEST_F(WindowTest, ControlsHaveTheirIdsTextsGeometryAndStartingStates) {
    const DialogUnits& du = window->Units();
    EXPECT_EQ(window->windowTitle(), "Vornik Mirelo Over-the-Air Upgrader");
    EXPECT_FALSE(window->windowIcon().isNull());
    // The window's size is given in dialog units like its controls, 323 by 444, so it scales with
    // the font in the same way.
    EXPECT_EQ(window->size(), QSize(du.X(323), du.Y(444)));
    // It starts at its smallest size and may grow.
    EXPECT_EQ(window->minimumSize(), window->size());
    EXPECT_GT(window->maximumSize().height(), window->size().height());
    for (const auto& c : kControls) {
        SCOPED_TRACE(c.id);
        // The window names each control after its numeric id, so the lookup is by the id's decimal
        // string.
        QWidget* widget = window->findChild<QWidget*>(QString::number(c.id));
        ASSERT_TRUE(widget);
        EXPECT_TRUE(widget->inherits(c.kind));
        if (c.text) {
            EXPECT_EQ(ControlText(widget), c.text);
        }
        // At the starting size every control sits exactly on its converted rectangle.
        EXPECT_EQ(widget->geometry(), du.Rect(c.x, c.y, c.width, c.height));
    }
    // The window starts with "Up&date Device"; the host's readiness resets the button to idle.
    EXPECT_EQ(updateTextAtStart, "Up&date Device");
    // Hardware ready: Select and Scan enabled; Remove Pairing, Update and the progress bar
    // wait for a device, the key controls for challenge-response.
    EXPECT_TRUE(Control(IDC_SELECT_IMAGE)->isEnabled());
    EXPECT_TRUE(Control(IDC_SCAN)->isEnabled());
    // Streaming the id into each failure shows which control was wrongly enabled.
    for (int id : {IDC_REMOVE_PAIRING, IDC_UPDATE, IDC_PROGRESS, IDC_KEY, IDC_GENERATE_KEY}) {
        EXPECT_FALSE(Control(id)->isEnabled()) << id;
    }
    EXPECT_TRUE(Control<QLineEdit>(IDC_IMAGE_PATH)->isReadOnly());
    EXPECT_TRUE(Control<QPlainTextEdit>(IDC_LOG)->isReadOnly());
    EXPECT_EQ(Control<QProgressBar>(IDC_PROGRESS)->maximum(), 100);

    QStringList groups;
    for (auto* group : window->findChildren<QGroupBox*>()) groups << group->title();
    EXPECT_EQ(groups, QStringList({"Application Security", "Bootloader Security",
                                   "TALU Upgrade settings"}));
    QStringList labels;
    // FindDirectChildrenOnly collects only labels whose parent is the window itself; the transfer
    // line is left out because it is checked on its own below.
    for (auto* label : window->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
        if (label != window->TransferLine()) labels << label->text();
    }
    EXPECT_EQ(labels, QStringList({"Minimum upgrade voltage:", "mV"}));
    // Between runs the transfer line is empty and the bar shows its percentage.
    EXPECT_EQ(window->TransferLine()->text(), "");
    EXPECT_EQ(window->TransferLine()->geometry(), du.Rect(92, 298, 224, 9));
    EXPECT_TRUE(Control<QProgressBar>(IDC_PROGRESS)->isTextVisible());

    auto* list = Control<QTreeWidget>(IDC_DEVICE_LIST);
    EXPECT_EQ(list->headerItem()->text(0), "Address");
    EXPECT_EQ(list->headerItem()->text(1), "Name");
    // 100 pixels, widened when an address would not fit.
    EXPECT_GE(list->columnWidth(0),
              std::max(100, list->fontMetrics().horizontalAdvance("00:02:5b:00:a5:a5")));
    // The Name column fills the rest of the list: no empty strip beside it.
    EXPECT_EQ(list->columnWidth(0) + list->columnWidth(1), list->viewport()->width());
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);

    // Digits only in the minimum voltage box.
    auto* voltage = Control<QLineEdit>(IDC_MIN_VOLTAGE);
    voltage->clear();
    // The letters and the minus sign are refused, so of "3a6-0" only the digits 3, 6 and 0 remain,
    // and the model's copy of the control's text follows the box.
    QTest::keyClicks(voltage, "3a6-0");
    EXPECT_EQ(voltage->text(), "360");
    EXPECT_EQ(dlg->Model().Control(IDC_MIN_VOLTAGE).text, "360");
}

TEST_F(WindowTest, TabVisitsTheEnabledControlsInOrder) {
    // The checkbox is ticked first so that the key box and Generate New Key join the tab chain.
    Click(IDC_CHALLENGE_RESPONSE);  // enables the key box and Generate New Key
    Control(IDC_SELECT_IMAGE)->setFocus(Qt::TabFocusReason);
    QStringList visited;
    // Twelve stops are eleven distinct controls plus a return to the first, which shows that the
    // chain wraps around.
    for (int i = 0; i < 12; ++i) {
        visited << QApplication::focusWidget()->objectName();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    // Remove Pairing and Update are disabled and the progress bar takes no focus; the key box
    // holds 32 digits, so leaving it shows nothing.
    EXPECT_EQ(visited, QStringList({"1000", "1001", "1015", "1014", "1013", "1002", "1003", "1005",
                                    "1018", "1010", "1008", "1000"}));
}

struct UpgradeCase {
    const char* device;
    const char* image;
};

TEST_F(WindowTest, ClickingThroughAnUpgradeWithEachMethod) {
    // One case per image kind: an EEPROM image on one device and a flash image on the other;
    // `first` picks the expected file name and limits the screenshots to the first pass.
    const UpgradeCase cases[] = {{"Mirelo Tag 1", "eeprom"}, {"Mirelo Headset", "flash"}};
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        const QStringList filters = ChooseImage(c.image);
        // Both kinds are chosen from the same dialog, which offers five filters with the EEPROM
        // one first.
        EXPECT_EQ(filters.size(), 5);
        EXPECT_TRUE(filters.front().startsWith("EEPROM Images: (*.img)"));
        EXPECT_TRUE(Control<QLineEdit>(IDC_IMAGE_PATH)
                        ->text()
                        .endsWith(first ? "sample.img" : "sample.flash.xuv"));
        ScanAndClick(c.device);
        if (first) {
            loop.AdvanceBy(1000);  // the other devices of the fleet are listed too
            // Saved as screenshots/main-idle.png in the working directory; it is taken only on the
            // first pass, so the second pass does not overwrite it.
            Screenshot(window.get(), "main-idle");
        }
        auto* update = Control<QPushButton>(IDC_UPDATE);
        EXPECT_TRUE(update->isEnabled());
        EXPECT_EQ(update->text(), "Upgrade");

        Click(IDC_UPDATE);
        EXPECT_EQ(update->text(), "Abort");
        EXPECT_FALSE(Control(IDC_SCAN)->isEnabled());
        // ASSERT stops the case if the run never reaches 40 percent, because the checks that
        // follow need a run that is part-way through.
        ASSERT_TRUE(
            loop.RunUntil([&] { return Control<QProgressBar>(IDC_PROGRESS)->value() >= 40; }));
        auto* progress = Control<QProgressBar>(IDC_PROGRESS);
        // The bar follows the model's progress, and its text is the value with a percent sign, for
        // example 40 shows as "40%".
        EXPECT_EQ(progress->value(), dlg->Model().Progress());
        EXPECT_EQ(progress->text(), QString::number(progress->value()) + "%");
        // The transfer line shows the model's figures.
        ASSERT_TRUE(dlg->Model().Transfer());
        EXPECT_EQ(window->TransferLine()->text().toStdString(),
                  TransferFiguresText(*dlg->Model().Transfer()));
        EXPECT_TRUE(window->TransferLine()->text().contains(" bytes"));
        if (first) Screenshot(window.get(), "main-upgrade");
        // Waits until no run is going, Select Image is enabled again and the connection is Idle,
        // or until 120000 units of loop time have passed.
        RunUntilIdleWindow();
        EXPECT_EQ(update->text(), "Upgrade");
        EXPECT_TRUE(Control<QPlainTextEdit>(IDC_LOG)->toPlainText().contains(
            "Device has been updated successfully."));
        EXPECT_EQ(window->TransferLine()->text(), "");

        // A second run, aborted half-way.
        ScanAndClick(c.device);
        EXPECT_TRUE(update->isEnabled());
        Click(IDC_UPDATE);
        // Once the model reaches 30 percent, a second click on the same button, now labelled
        // Abort, asks for an abort; the label reads Aborting until the controller has wound down.
        ASSERT_TRUE(loop.RunUntil([&] { return dlg->Model().Progress() >= 30; }));
        Click(IDC_UPDATE);
        EXPECT_EQ(update->text(), "Aborting");
        RunUntilIdleWindow();
        EXPECT_EQ(update->text(), "Upgrade");
        // After the abort the controller is no longer upgrading and Scan can be used again.
        EXPECT_FALSE(dlg->UpgradeInProgress());
        EXPECT_TRUE(Control(IDC_SCAN)->isEnabled());
        first = false;
    }
}

// A larger window gives its extra height to the device list and the log box, and its extra
// width to the controls that reach the right edge; everything else keeps its place.
TEST_F(WindowTest, GrowingTheWindowGrowsTheListAndTheLog) {
    // Same setup as an upgrade, so the device list holds rows while the column widths are
    // measured.
    ChooseImage("eeprom");
    ScanAndClick("Mirelo Tag 1");
    loop.AdvanceBy(1000);
    // 300 wider and 400 taller: the list and the log each take 200 of the extra height, so
    // controls below the list move down 200 and About moves down 400.
    const QSize grown = window->size() + QSize(300, 400);
    auto* list = Control<QTreeWidget>(IDC_DEVICE_LIST);
    const int columnsBefore = list->columnWidth(0) + list->columnWidth(1);
    const int nameBefore = list->columnWidth(1);
    // Records the geometry of every table control and of the transfer line, so that both the
    // changes and the return to the default size can be compared against it.
    std::map<QWidget*, QRect> before;
    for (const auto& c : kControls) before[Control(c.id)] = Control(c.id)->geometry();
    before[window->TransferLine()] = window->TransferLine()->geometry();

    window->resize(grown);
    // Processing events lets the layout apply the resize before any geometry is read.
    QApplication::processEvents();
    ASSERT_EQ(window->size(), grown);
    // Each row gives the expected change in position and size; for example, the log moves down
    // 200, the list's growth, and grows 300 wider and 200 taller.
    const struct {
        QWidget* widget;
        int dx, dy, dWidth, dHeight;
    } cases[] = {
        {Control(IDC_SELECT_IMAGE), 0, 0, 0, 0},  {Control(IDC_IMAGE_PATH), 0, 0, 300, 0},
        {Control(IDC_KEY), 0, 0, 300, 0},         {Control(IDC_MITM), 0, 0, 0, 0},
        {Control(IDC_SCAN), 0, 0, 0, 0},          {Control(IDC_DEVICE_LIST), 0, 0, 300, 200},
        {Control(IDC_UPDATE), 0, 200, 0, 0},      {Control(IDC_PROGRESS), 0, 200, 300, 0},
        {window->TransferLine(), 0, 200, 300, 0}, {Control(IDC_LOG), 0, 200, 300, 200},
        {Control(IDC_ABOUT), 300, 400, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.widget->objectName().toStdString());
        const QRect was = before[c.widget];
        const QRect now = c.widget->geometry();
        EXPECT_EQ(now.topLeft() - was.topLeft(), QPoint(c.dx, c.dy));
        EXPECT_EQ(now.size() - was.size(), QSize(c.dWidth, c.dHeight));
    }
    // The Name column takes the extra width; an address needs no more room.
    EXPECT_EQ(list->columnWidth(0) + list->columnWidth(1), columnsBefore + 300);
    // The Address column keeps its width, so the Name column absorbs all 300 extra pixels.
    EXPECT_EQ(list->columnWidth(1), nameBefore + 300);

    // During a run, enlarged, then back at the default size: nothing is left out of place.
    Click(IDC_UPDATE);
    ASSERT_TRUE(loop.RunUntil([&] { return dlg->Model().Progress() >= 40; }));
    Screenshot(window.get(), "main-upgrade-enlarged");
    // Shrinking back to the minimum during a run must put every recorded widget back on its exact
    // original rectangle.
    window->resize(window->minimumSize());
    QApplication::processEvents();
    for (const auto& [widget, rect] : before) EXPECT_EQ(widget->geometry(), rect);
    // Lets the run finish before the fixture tears the window down.
    RunUntilIdleWindow();
}

// Each case empties the box, types `start` (which must be accepted whole) and then `typed`, and
// expects `shown` in both the box and the model.
struct KeyCase {
    const char* name;
    const char* start;  // the accepted text before typing
    const char* typed;
    const char* shown;  // what the box shows after typing
};

TEST_F(WindowTest, KeyBoxAcceptsOnlyValidKeyText) {
    const std::string digits32 = "0123456789abcdef0123456789ABCDEF";
    const std::string prefixed = "0x" + digits32;
    // Covers the limits: 32 hex digits without a prefix, and "0x" plus 32 digits, which is 34
    // characters; a non-hex letter is refused; fewer digits are still accepted while typing.
    const KeyCase cases[] = {
        {"33rd digit refused", digits32.c_str(), "7", digits32.c_str()},
        {"0x and 32 digits accepted", "", prefixed.c_str(), prefixed.c_str()},
        {"35th character refused", prefixed.c_str(), "1", prefixed.c_str()},
        {"letter after f refused", "", "g", ""},
        {"eight digits accepted", "", "0badcafe", "0badcafe"},
    };
    Click(IDC_CHALLENGE_RESPONSE);
    auto* key = Control<QLineEdit>(IDC_KEY);
    ASSERT_TRUE(key->isEnabled());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        key->selectAll();
        // selectAll followed by Backspace empties the box, whatever the previous case left in it.
        QTest::keyClick(key, Qt::Key_Backspace);  // an empty text is valid
        QTest::keyClicks(key, c.start);
        ASSERT_EQ(key->text(), c.start);
        QTest::keyClicks(key, c.typed);
        EXPECT_EQ(key->text(), c.shown);
        EXPECT_EQ(dlg->Model().Control(IDC_KEY).text, c.shown);
        // After a refused key the cursor is still at the end of the text, so the rejected
        // keystroke has not moved it.
        EXPECT_EQ(key->cursorPosition(), key->text().size());
    }

    // Leaving the box with eight digits shows the message and brings the focus back.
    key->setFocus(Qt::TabFocusReason);
    QString message;
    // Scheduled before the Tab, so that its zero-delay timer fires inside the message box's own
    // loop and closes it.
    WhenModal([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_TRUE(box);
        message = box->text();
        EXPECT_EQ(box->windowTitle(), "Vornik Mirelo Over-the-Air Upgrader");
        box->accept();
    });
    QTest::keyClick(key, Qt::Key_Tab);
    EXPECT_EQ(message,
              "The authentication key is a 32-digit (128-bit) hexadecimal value. All 32 digits "
              "in the key must be specified. ");
    EXPECT_EQ(window->focusWidget(), key);
    // The short key comes back selected, ready to be typed over.
    EXPECT_EQ(key->selectedText(), "0badcafe");

    Click(IDC_GENERATE_KEY);
    // Generate New Key yields 32 lowercase hex digits with no "0x" prefix, and the model receives
    // the same text.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(key->text()).hasMatch());
    EXPECT_EQ(dlg->Model().Control(IDC_KEY).text, key->text().toStdString());
}

TEST_F(WindowTest, LogBoxMirrorsTheLogAndItsMenuReachesTheController) {
    auto* log = Control<QPlainTextEdit>(IDC_LOG);
    EXPECT_EQ(log->toPlainText().toStdString(), dlg->Model().Log().Text());
    EXPECT_TRUE(log->toPlainText().contains("Hardware is ready."));
    // characterCount includes the document's closing paragraph separator, hence the minus one for
    // a cursor at the very end.
    EXPECT_EQ(log->textCursor().position(), log->document()->characterCount() - 1);

    // Builds a fresh menu on each call, so the Log to File check mark is read again from the
    // controller; the unique_ptr deletes the menu when its block ends.
    const auto menuActions = [&] {
        std::unique_ptr<QMenu> menu(window->CreateLogMenu());
        std::vector<QAction*> actions;
        for (QAction* action : menu->actions()) actions.push_back(action);
        return std::make_pair(std::move(menu), actions);
    };
    {
        auto [menu, actions] = menuActions();
        ASSERT_EQ(actions.size(), 3u);
        EXPECT_EQ(actions[0]->text(), "Clear Log");
        EXPECT_EQ(actions[1]->text(), "Select All");
        EXPECT_EQ(actions[2]->text(), "Log to File");
        EXPECT_FALSE(actions[2]->isChecked());
        // Triggering the checkable action switches logging to a file on in the controller.
        actions[2]->trigger();
    }
    EXPECT_TRUE(dlg->LogToFileChecked());
    {
        auto [menu, actions] = menuActions();
        EXPECT_TRUE(actions[2]->isChecked());
        actions[2]->trigger();
        EXPECT_FALSE(dlg->LogToFileChecked());
        // Select All gives the log box the focus and selects every character.
        actions[1]->trigger();
        EXPECT_EQ(QApplication::focusWidget(), log);
        EXPECT_EQ(log->textCursor().selectedText().size(), log->document()->characterCount() - 1);
        // Clear Log empties the box; the line appended to the model afterwards then appears alone,
        // which shows that the box follows the model.
        actions[0]->trigger();
        EXPECT_TRUE(log->toPlainText().isEmpty());
    }
    dlg->Model().AppendLog("12:00:00 Status: after the clear\n");
    EXPECT_EQ(log->toPlainText(), "12:00:00 Status: after the clear\n");
}

// Return, Enter and Escape are sent to the list, the Update button and the key box; none of them
// may start a run, hide the window or end the controller.
TEST_F(WindowTest, EnterAndEscapeNeitherPressAButtonNorCloseTheWindow) {
    ChooseImage("eeprom");
    ScanAndClick("Mirelo Tag 1");
    ASSERT_TRUE(Control(IDC_UPDATE)->isEnabled());
    Click(IDC_CHALLENGE_RESPONSE);
    for (int id : {IDC_DEVICE_LIST, IDC_UPDATE, IDC_KEY}) {
        Control(id)->setFocus();
        for (auto key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
            QTest::keyClick(Control(id), key);
            // Runs whatever the keystroke may have queued before its effects are checked.
            loop.RunUntilIdle();
            EXPECT_FALSE(dlg->UpgradeInProgress()) << id;
            EXPECT_TRUE(window->isVisible()) << id;
            EXPECT_FALSE(dlg->Ended()) << id;
        }
    }
    // Space still presses the focused button.
    Control(IDC_UPDATE)->setFocus();
    // A plain key press, unlike Return and Enter, still starts the run from the keyboard.
    QTest::keyClick(Control(IDC_UPDATE), Qt::Key_Space);
    EXPECT_TRUE(dlg->UpgradeInProgress());
}

TEST_F(WindowTest, AboutBoxOpensFromItsButtonAndFromF1) {
    // Two passes: the About button first, then F1 pressed in the log box.
    for (bool byF1 : {false, true}) {
        SCOPED_TRACE(byF1);
        QString title;
        QString text;
        WhenModal([&](QWidget* modal) {
            title = modal->windowTitle();
            // The dialog's text label carries the object name "text" and its button the name "1";
            // clicking that button closes the dialog.
            text = modal->findChild<QLabel*>("text")->text();
            if (!byF1) Screenshot(modal, "about");
            QTest::mouseClick(modal->findChild<QPushButton*>("1"), Qt::LeftButton);
        });
        if (byF1) {
            // F1 goes to the log box, so the shortcut is shown to work while the focus is away
            // from the About button.
            QTest::keyClick(Control(IDC_LOG), Qt::Key_F1);
        } else {
            Click(IDC_ABOUT);
        }
        EXPECT_EQ(title, "About Vornik Mirelo Over-the-Air Upgrader");
        EXPECT_EQ(text, "Vornik Mirelo\u00ae Over-the-Air Upgrader, version 3.0.0.5");
    }
}

}  // namespace
