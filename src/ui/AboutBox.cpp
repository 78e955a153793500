/*
 * Builds a fixed-size About dialog whose icon, text and OK button are placed in dialog units
 * measured from the dialog's font, so the whole layout scales with that font.
 */
#include "ui/AboutBox.h"

#include <QLabel>
#include <QPushButton>

#include "ui/AppIcon.h"
#include "ui/DialogUnits.h"

namespace mirelo {

namespace {
constexpr int kIconPx = 32;
}

AboutBox::AboutBox(const QString& title, const QString& text, QWidget* owner) : QDialog(owner) {
    setWindowTitle(title);
    setWindowIcon(AppIcon());
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    const DialogUnits du(font());
    // With an average letter width of 7 pixels, X(285) = (285*7+2)/4 = 499 pixels.
    setFixedSize(du.X(285), du.Y(79));

    auto* icon = new QLabel(this);
    // The icon stays at 32 pixels whatever the font; only its position scales.
    icon->setPixmap(AppIcon().pixmap(kIconPx, kIconPx));
    icon->setGeometry(du.X(14), du.Y(14), kIconPx, kIconPx);

    auto* line = new QLabel(text, this);
    line->setObjectName(QStringLiteral("text"));
    line->setWordWrap(true);
    line->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    line->setGeometry(du.Rect(51, 14, 227, 30));

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("1"));
    ok->setDefault(true);
    ok->setGeometry(du.Rect(228, 53, 50, 14));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    ok->setFocus();
}

}  // namespace mirelo
