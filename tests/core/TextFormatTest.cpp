/*
 * Checks Format, FormatFixed and FormatLogLine against printf-style output produced by Format
 * itself. Cases cover text lengths around 255 and far beyond, fixed-point values at several
 * precisions, and time stamps whose fields are out of range.
 */
#include "core/TextFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/LogLine.h"
#include "core/OtaNotify.h"

using namespace mirelo;

TEST(TextFormat, KeepsTextsOfAnyLengthWhole) {
    // Around the length that fits the first pass's buffer, and far beyond it.
    for (const size_t length : {0u, 1u, 254u, 255u, 256u, 257u, 5000u}) {
        const std::string text(length, 'a');
        // Each result must be the whole text followed by |42, so nothing is dropped when the text
        // outgrows the first buffer.
        EXPECT_EQ(Format("%s|%d", text.c_str(), 42), text + "|42") << length;
    }
}

TEST(TextFormat, FixedPointWritesWhatPrintfWrites) {
    // Halfway cases (exact in binary, and the nearest doubles of decimal ones), the range of a
    // percentage, signs, and values beyond the direct path's buffer.
    const double cases[] = {0.0,
                            -0.0,
                            0.005,
                            0.015,
                            0.125,
                            12.375,
                            2.675,
                            33.333333333333336,
                            66.66666666666667,
                            99.995,
                            99.99999,
                            100.0,
                            -7.455,
                            1e15 + 0.125,
                            1e59,
                            1e80,
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::denorm_min(),
                            std::numeric_limits<double>::infinity(),
                            std::nan("")};
    // Each value must match %.*f at precisions 0, 2 and 6. FormatFixed therefore has to agree on
    // rounding, the sign of zero, infinity and NaN.
    for (const double value : cases) {
        for (const int precision : {0, 2, 6}) {
            EXPECT_EQ(FormatFixed(value, precision), Format("%.*f", precision, value))
                << value << " with " << precision;
        }
    }
}

TEST(LogLine, StampsAsTwoDigitFieldsLikePrintf) {
    const LocalTime cases[] = {
        {2026, 1, 1, 0, 0, 0, 0},    {2026, 1, 1, 23, 59, 60, 999},  {2026, 1, 1, 9, 10, 5, 0},
        {2026, 1, 1, 100, -3, 7, 0}, {2026, 1, 1, -12, 99, 1000, 0},
    };
    // Out-of-range fields must print as %02d would, not clipped. For example, -3 prints as -3, and
    // 100 and 1000 keep all their digits.
    for (const auto& t : cases) {
        EXPECT_EQ(FormatLogLine(t, LOG_STATUS, "text"),
                  Format("%02d:%02d:%02d Status: text", t.hour, t.minute, t.second));
    }
}
