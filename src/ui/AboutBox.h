#pragma once

#include <QDialog>

namespace mirelo {

// The About box: the window icon, the line naming the program and its version, and OK.
class AboutBox : public QDialog {
public:
    AboutBox(const QString& title, const QString& text, QWidget* owner);
};

}  // namespace mirelo
