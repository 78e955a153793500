#include "ui/KeyEdit.h"

#include <QFocusEvent>

namespace mirelo {

void KeyEdit::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    // A context menu or another window taking the focus does not leave the box.
    if (event->reason() == Qt::PopupFocusReason || event->reason() == Qt::ActiveWindowFocusReason) {
        return;
    }
    if (m_onFocusLost) m_onFocusLost();
}

}  // namespace mirelo
