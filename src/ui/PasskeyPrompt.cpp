/*
 * Builds the fixed-size passkey dialog, laying out its label, read-only code and Cancel button in
 * dialog units of the dialog's own font, and picks a heavy face scaled so that one line of the
 * code has a set pixel height. Cancel rejects the dialog, and no button is a default, so Enter
 * does nothing.
 */
#include "ui/PasskeyPrompt.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "ui/AppIcon.h"
#include "ui/DialogUnits.h"

namespace mirelo {

namespace {
// Target height in pixels of one line of the passkey text.
constexpr int kLineHeightPx = 48;
}

PasskeyPrompt::PasskeyPrompt(const QString& passkey, const QString& device, QWidget* owner)
    : QDialog(owner) {
    setWindowTitle(QString::fromUtf8(kTitle));
    setWindowIcon(AppIcon());
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint |
                   Qt::CustomizeWindowHint);
    const DialogUnits du(font());
    setFixedSize(du.X(281), du.Y(101));

    // The label's two lines: what to do, and on which device.
    auto* label = new QLabel(QString::fromUtf8(kLabel) + QLatin1Char('\n') + device, this);
    label->setObjectName(kLabelId);
    label->setGeometry(du.Rect(17, 15, 243, 18));

    auto* value = new QLineEdit(passkey, this);
    value->setObjectName(kValueId);
    value->setReadOnly(true);
    value->setFont(PasskeyFont());
    value->setAlignment(Qt::AlignCenter);
    value->setFocusPolicy(Qt::NoFocus);  // the value shows without a caret
    value->setGeometry(du.Rect(71, 36, 119, 27));

    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(kCancelId);
    cancel->setAutoDefault(false);
    cancel->setGeometry(du.Rect(210, 71, 50, 14));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Focus starts on Cancel, since the value cannot take it.
    cancel->setFocus();
}

QFont PasskeyPrompt::PasskeyFont() {
    QFont font;
    if (QFontDatabase::hasFamily(QStringLiteral("Arial Black"))) {
        font.setFamily(QStringLiteral("Arial Black"));
    } else {
        font.setStyleHint(QFont::SansSerif);
        font.setFamily(QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
    }
    font.setWeight(QFont::Black);
    font.setPixelSize(kLineHeightPx);
    // A line, not the em, is 48 pixels high.
    const int lineHeight = QFontMetrics(font).height();
    // Rescales from the measured line. Example: if a 48-pixel size gives a 56-pixel line, the size
    // becomes 48*48/56 = 41 pixels by integer division, and the line comes out near 48.
    font.setPixelSize(kLineHeightPx * kLineHeightPx / lineHeight);
    return font;
}

}  // namespace mirelo
