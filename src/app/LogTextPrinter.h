#pragma once

#include <ostream>

#include "app/DialogModelObserver.h"

namespace mirelo {

// Writes the status log to a stream as the drain puts it into the log box: the view of a run
// without a window.
class LogTextPrinter : public DialogModelObserver {
public:
    explicit LogTextPrinter(std::ostream& out) : m_out(out) {}

    void OnLogAppended(std::string_view text) override { m_out << text << std::flush; }

private:
    std::ostream& m_out;
};

}  // namespace mirelo
