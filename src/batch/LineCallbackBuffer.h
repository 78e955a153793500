#pragma once

#include <functional>
#include <streambuf>
#include <string>

namespace mirelo {

// A stream buffer that hands every complete line written to it (without its line feed) to a
// callback as it is written: how a batch watches a unit's runner report while it runs.
class LineCallbackBuffer : public std::streambuf {
public:
    explicit LineCallbackBuffer(std::function<void(const std::string&)> onLine)
        : m_onLine(std::move(onLine)) {}
    // Hands on a last line without a line feed.
    void Flush();

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;

private:
    std::function<void(const std::string&)> m_onLine;
    std::string m_line;
};

}  // namespace mirelo
