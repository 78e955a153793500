#include "ui/LogBoxView.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

namespace mirelo {

LogBoxView::LogBoxView(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    // Read-only boxes hide their caret by default; the caret marks the end of the log.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setUndoRedoEnabled(false);
}

void LogBoxView::AppendText(std::string_view text) {
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    setTextCursor(cursor);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void LogBoxView::DeleteFront(size_t bytes) {
    // The model deletes whole lines; each block is one line and its line break.
    size_t counted = 0;
    QTextBlock block = document()->begin();
    while (block.isValid() && counted < bytes) {
        counted += static_cast<size_t>(block.text().toUtf8().size()) + 1;
        block = block.next();
    }
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::Start);
    if (block.isValid()) {
        cursor.setPosition(block.position(), QTextCursor::KeepAnchor);
    } else {
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    }
    cursor.removeSelectedText();
    QTextCursor end(document());
    end.movePosition(QTextCursor::End);
    setTextCursor(end);
}

}  // namespace mirelo
