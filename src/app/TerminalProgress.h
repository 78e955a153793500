#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "app/DialogModelObserver.h"

namespace mirelo {

// The status log and a progress bar on one terminal: the log goes to `out`, the bar to `err`
// on a line of its own below the log. The bar is cleared before each log line and drawn again
// after it, so that the two never share a line.
class TerminalProgress : public DialogModelObserver {
public:
    // `columns`: the terminal's width; the bar line is cut to fit, as a longer line would
    // wrap and could no longer be redrawn in place.
    TerminalProgress(std::ostream& out, std::ostream& err, size_t columns = 80);

    void OnLogAppended(std::string_view text) override;

    // Shows a bar for a transfer of `totalBytes` to `device` ("name (address)").
    void Begin(const std::string& device, int64_t totalBytes);
    // The transfer is at `percent`, `elapsedMs` after its first progress report.
    void Update(int percent, uint64_t elapsedMs);
    // Removes the bar.
    void End();

    // The bar's text: device, bar, percent, bytes sent of total, bytes/s, time left.
    std::string BarText() const;
    // 1318 -> "1,318".
    static std::string Grouped(int64_t value);

private:
    void Clear();
    void Draw();

    std::ostream& m_out;
    std::ostream& m_err;
    size_t m_columns;
    bool m_shown = false;
    std::string m_device;
    int64_t m_totalBytes = 0;
    int m_percent = 0;
    uint64_t m_elapsedMs = 0;
};

}  // namespace mirelo
