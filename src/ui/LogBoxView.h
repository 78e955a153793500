#pragma once

#include <QPlainTextEdit>
#include <cstddef>
#include <string_view>

namespace mirelo {

// The status log box: read-only, multi-line, with a vertical scroll bar. It mirrors the
// model's log text by appending at the end and deleting whole lines at the front, and keeps
// the caret and the view at the end after each append.
class LogBoxView : public QPlainTextEdit {
public:
    explicit LogBoxView(QWidget* parent);

    void AppendText(std::string_view text);
    // Deletes the first lines that make up `bytes` bytes of UTF-8 text.
    void DeleteFront(size_t bytes);
};

}  // namespace mirelo
