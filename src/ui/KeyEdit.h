#pragma once

#include <QLineEdit>
#include <functional>

namespace mirelo {

// The key box: a line edit that tells its owner when it loses the input focus to another
// control of the window.
class KeyEdit : public QLineEdit {
public:
    explicit KeyEdit(QWidget* parent) : QLineEdit(parent) {}

    void SetFocusLostHandler(std::function<void()> handler) { m_onFocusLost = std::move(handler); }

protected:
    void focusOutEvent(QFocusEvent* event) override;

private:
    std::function<void()> m_onFocusLost;
};

}  // namespace mirelo
