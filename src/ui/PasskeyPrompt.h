#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace mirelo {

// The passkey prompt: a label naming the device, the passkey read-only in a large bold face,
// and Cancel. It
// stays on top of every window; the tool closes it with OK or Cancel, the operator with
// Cancel (or Escape). Enter does nothing.
class PasskeyPrompt : public QDialog {
public:
    static constexpr const char* kTitle = "Pass Key Prompt";
    static constexpr const char* kLabel = "Enter this code on your Vornik Mirelo keyboard:";
    // Object names of the controls, their ids.
    static constexpr const char* kLabelId = "1017";
    static constexpr const char* kValueId = "1016";
    static constexpr const char* kCancelId = "2";

    // `device` names the device the code is for, so that with several devices near the
    // operator types it on the right one.
    PasskeyPrompt(const QString& passkey, const QString& device, QWidget* owner);

    // "Arial Black" when present, else the heaviest face of the system's sans family, sized so
    // that a line is 48 pixels high.
    static QFont PasskeyFont();
};

}  // namespace mirelo
