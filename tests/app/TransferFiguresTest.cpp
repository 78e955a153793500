#include "app/TransferFigures.h"

#include <gtest/gtest.h>

using namespace mirelo;

namespace {

TEST(TransferFiguresTest, RateAndTimeLeftCountFromTheFirstReport) {
    const struct {
        uint64_t sent, total, startBytes, startMs, nowMs;
        std::string text;
    } cases[] = {
        // Before a second has passed there is no rate to tell.
        {2000, 65536, 2000, 1000, 1500, "2,000 of 65,536 bytes"},
        {5000, 65536, 2000, 1000, 3000, "5,000 of 65,536 bytes, 1,500 B/s, 41 s left"},
        {64000, 65536, 0, 0, 10000, "64,000 of 65,536 bytes, 6,400 B/s, 1 s left"},
        {1000, 1000000, 0, 0, 10000, "1,000 of 1,000,000 bytes, 100 B/s, 2 h 46 min left"},
        {10000, 100000, 0, 0, 10000, "10,000 of 100,000 bytes, 1,000 B/s, 1 min 30 s left"},
        // Nothing sent since the first report: a rate of 0 and no time left to tell.
        {300, 1000, 300, 0, 5000, "300 of 1,000 bytes, 0 B/s"},
        // A position past the end (a word read ahead) is the whole image.
        {1002, 1000, 0, 0, 2000, "1,000 of 1,000 bytes, 500 B/s, 0 s left"},
        // A transfer that resumed behind its first report's position tells no rate.
        {100, 1000, 500, 0, 5000, "100 of 1,000 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TransferFiguresText(
                      TransferFigures::At(c.sent, c.total, c.startBytes, c.startMs, c.nowMs)),
                  c.text);
    }
}

}  // namespace
