#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "ui/PasskeyPrompt.h"
#include "ui/WindowTest.h"

using namespace mirelo;
using namespace mirelo::test;

namespace {

constexpr uint32_t kWatchTimerId = 0x7E57;

PasskeyPrompt* ShownPrompt() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* prompt = dynamic_cast<PasskeyPrompt*>(widget); prompt && prompt->isVisible()) {
            return prompt;
        }
    }
    return nullptr;
}

// The keyboard bonds at the simulated radio's normal speed.
class PasskeyWindowTest : public WindowTest {
protected:
    PasskeyWindowTest() { simSpeed = 1; }
};

TEST_F(PasskeyWindowTest, PromptIsShownAndClosedByTheController) {
    // Looks at the prompt while the tool's loop runs under it, before the simulated operator
    // types the passkey on the keyboard.
    struct Seen {
        QString title, label, value;
        bool cancelVisible = false, hasOk = true, onTop = false, openAfterEnter = false;
        int weight = 0;
    };
    std::optional<Seen> seen;
    ChooseImage("eeprom");
    ScanAndClick("Mirelo Keyboard");
    loop.SetTimer(kWatchTimerId, 10, [&] {
        PasskeyPrompt* prompt = ShownPrompt();
        if (!prompt || seen) return;
        Seen s;
        s.title = prompt->windowTitle();
        s.label = prompt->findChild<QLabel*>(PasskeyPrompt::kLabelId)->text();
        auto* value = prompt->findChild<QLineEdit*>(PasskeyPrompt::kValueId);
        s.value = value->text();
        s.weight = value->font().weight();
        s.cancelVisible = prompt->findChild<QPushButton*>(PasskeyPrompt::kCancelId)->isVisible();
        s.hasOk = prompt->findChild<QPushButton*>("1") != nullptr;
        s.onTop = prompt->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        Screenshot(prompt, "passkey");
        QTest::keyClick(prompt, Qt::Key_Return);
        s.openAfterEnter = prompt->isVisible();
        seen = s;
    });
    Click(IDC_UPDATE);
    RunUntilIdleWindow();
    loop.KillTimer(kWatchTimerId);

    ASSERT_TRUE(seen) << "no passkey prompt was shown";
    EXPECT_EQ(seen->title, "Pass Key Prompt");
    // The label names the device the code is for.
    EXPECT_EQ(
        seen->label,
        "Enter this code on your Vornik Mirelo keyboard:\nMirelo Keyboard (00:02:5b:00:d3:01)");
    EXPECT_TRUE(QRegularExpression("^[0-9]{6}$").match(seen->value).hasMatch());
    EXPECT_GE(seen->weight, QFont::Bold);
    EXPECT_TRUE(seen->cancelVisible);
    EXPECT_FALSE(seen->hasOk);
    EXPECT_TRUE(seen->onTop);
    EXPECT_TRUE(seen->openAfterEnter);
    // The bonding succeeded: the controller closed the prompt with OK and the run went on.
    EXPECT_EQ(ShownPrompt(), nullptr);
    EXPECT_TRUE(Control<QPlainTextEdit>(IDC_LOG)->toPlainText().contains(
        "Device has been updated successfully."));
}

TEST(PasskeyPromptFont, IsLargeAndHeavy) {
    TestApplication();
    const QFont font = PasskeyPrompt::PasskeyFont();
    EXPECT_GE(font.weight(), QFont::Bold);
    EXPECT_NEAR(QFontMetrics(font).height(), 48, 3);
}

}  // namespace
