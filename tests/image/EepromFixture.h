#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace mirelo::test {

// An EEPROM image as lines of text: data line i holds "@<i> <value>", with N in data line 1,
// L*2 in data line 5 and the value i + 0x100 elsewhere; comment lines can be put before any
// data line. Checksums are left 0000: the merge computes them.
struct EepromFixture {
    unsigned n = 3;
    unsigned l = 50;
    unsigned dataLines = 70;
    std::map<unsigned, std::string> commentsBefore;  // data line -> comment line text
    std::map<unsigned, std::string> replaced;        // data line -> whole line text

    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        for (unsigned i = 0; i < dataLines; ++i) {
            if (auto c = commentsBefore.find(i); c != commentsBefore.end()) {
                lines.push_back(c->second);
            }
            if (auto r = replaced.find(i); r != replaced.end()) {
                lines.push_back(r->second);
                continue;
            }
            unsigned value = i + 0x100;
            if (i == 0 || i == 6) value = 0;
            if (i == 1) value = n << 8;
            if (i == 5) value = l * 2;
            char line[32];
            std::snprintf(line, sizeof line, "@%06X %04X", i, value);
            lines.push_back(line);
        }
        return lines;
    }

    std::string Text() const {
        std::string text;
        for (const auto& line : Lines()) text += line + "\r\n";
        return text;
    }
};

}  // namespace mirelo::test
