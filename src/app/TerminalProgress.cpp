/*
 * Keeps one progress line on the error stream below log text on the output stream. Begin stores
 * the transfer and draws, Update clamps the percent and redraws, and End erases. Each draw first
 * erases the line, so the bar is rewritten in place. The shown flag lets a log append restore the
 * bar only if one was up.
 */
#include "app/TerminalProgress.h"

#include <algorithm>

namespace mirelo {

namespace {

constexpr int kBarWidth = 10;
// Back to the line's start and erase it.
constexpr const char* kClearLine = "\r\033[K";

}  // namespace

// Widths under 20 become 20, so the cut in Draw keeps at least 19 characters.
TerminalProgress::TerminalProgress(std::ostream& out, std::ostream& err, size_t columns)
    : m_out(out), m_err(err), m_columns(std::max<size_t>(columns, 20)) {}

void TerminalProgress::OnLogAppended(std::string_view text) {
    const bool redraw = m_shown;
    Clear();
    m_out << text << std::flush;
    if (redraw) Draw();
}

void TerminalProgress::Begin(const std::string& device, int64_t totalBytes) {
    m_device = device;
    m_totalBytes = totalBytes;
    m_percent = 0;
    m_elapsedMs = 0;
    Draw();
}

void TerminalProgress::Update(int percent, uint64_t elapsedMs) {
    m_percent = std::clamp(percent, 0, 100);
    m_elapsedMs = elapsedMs;
    Draw();
}

void TerminalProgress::End() { Clear(); }

std::string TerminalProgress::BarText() const {
    // Bytes sent are derived from the percent: 25% of 65,536 is 16,384, and 25*10/100 fills 2 of
    // the 10 cells.
    const int64_t sent = m_totalBytes * m_percent / 100;
    const int filled = m_percent * kBarWidth / 100;
    std::string text = m_device + " [" + std::string(static_cast<size_t>(filled), '#') +
                       std::string(static_cast<size_t>(kBarWidth - filled), ' ') + "] " +
                       std::to_string(m_percent) + "% " + Grouped(sent) + "/" +
                       Grouped(m_totalBytes) + " B";
    if (m_elapsedMs > 0 && sent > 0) {
        const int64_t rate = sent * 1000 / static_cast<int64_t>(m_elapsedMs);
        text += " " + Grouped(rate) + " B/s";
        // With 16,384 bytes sent in 4,000 ms the rate is 4,096 B/s, and 49,152/4,096 gives 12 s
        // left.
        if (rate > 0) text += " " + std::to_string((m_totalBytes - sent) / rate) + " s left";
    }
    return text;
}

std::string TerminalProgress::Grouped(int64_t value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    for (size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
    return value < 0 ? "-" + digits : digits;
}

void TerminalProgress::Clear() {
    if (!m_shown) return;
    m_err << kClearLine << std::flush;
    m_shown = false;
}

void TerminalProgress::Draw() {
    m_err << kClearLine << BarText().substr(0, m_columns - 1) << std::flush;
    m_shown = true;
}

}  // namespace mirelo
