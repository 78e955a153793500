/*
 * Checks ByteReader and ByteWriter against a table of byte layouts. Each case reads its bytes to a
 * value and writes that value back to the same bytes. The ReadOne and WriteOne helpers map each
 * case's Kind onto the matching reader or writer call. Further tests cover three things: a short
 * buffer makes the reader return zero and stay failed, fields read in sequence match the same
 * fields written by chained calls, and Format never cuts off a long text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/ByteReader.h"
#include "core/ByteWriter.h"
#include "core/TextFormat.h"

using namespace mirelo;

namespace {

// Le24 has no dedicated call, so the helpers reach it through the generic Le read and write with a
// width of 3.
enum class Kind { U8, Le16, Be16, Le32, Be32, Le24 };

// The reader's result is widened to 32 bits. The final return 0 is reached only for a value
// outside the enum.
uint32_t ReadOne(ByteReader& reader, Kind kind) {
    switch (kind) {
        case Kind::U8:
            return reader.U8();
        case Kind::Le16:
            return reader.Le16();
        case Kind::Be16:
            return reader.Be16();
        case Kind::Le32:
            return reader.Le32();
        case Kind::Be32:
            return reader.Be32();
        case Kind::Le24:
            return reader.Le(3);
    }
    return 0;
}

// The value is narrowed to the width of kind before writing, so for U8, Le16 and Be16 any upper
// bits of the 32-bit value are dropped.
void WriteOne(ByteWriter& writer, Kind kind, uint32_t value) {
    switch (kind) {
        case Kind::U8:
            writer.U8(static_cast<uint8_t>(value));
            break;
        case Kind::Le16:
            writer.Le16(static_cast<uint16_t>(value));
            break;
        case Kind::Be16:
            writer.Be16(static_cast<uint16_t>(value));
            break;
        case Kind::Le32:
            writer.Le32(value);
            break;
        case Kind::Be32:
            writer.Be32(value);
            break;
        case Kind::Le24:
            writer.Le(value, 3);
            break;
    }
}

// A row must hold both ways: bytes read as value, and writing value gives exactly bytes.
struct Case {
    const char* name;
    Kind kind;
    std::vector<uint8_t> bytes;
    uint32_t value;
};

// Every width in both orders, with values whose top and bottom bits are set so that a lost
// or misplaced byte shows.
const Case kCases[] = {
    {"u8", Kind::U8, {0x80}, 0x80},
    {"le16", Kind::Le16, {0x01, 0xF2}, 0xF201},
    {"be16", Kind::Be16, {0xF2, 0x01}, 0xF201},
    {"le32", Kind::Le32, {0x04, 0x03, 0x02, 0xF1}, 0xF1020304},
    {"be32", Kind::Be32, {0xF1, 0x02, 0x03, 0x04}, 0xF1020304},
    {"le24", Kind::Le24, {0x03, 0x02, 0xF1}, 0xF10203},
    {"le32 max", Kind::Le32, {0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},
    {"be16 zero", Kind::Be16, {0x00, 0x00}, 0},
};

}  // namespace

// Reading must consume every byte and leave the reader OK. For example, le32 {04 03 02 F1} gives
// 0xF1020304, lowest byte first, and be32 gives the same value from the reversed bytes.
TEST(ByteReaderWriterTest, EachWidthAndOrderReadsAndWritesTheSameBytes) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ByteReader reader(c.bytes);
        EXPECT_EQ(ReadOne(reader, c.kind), c.value);
        EXPECT_TRUE(reader.Ok());
        EXPECT_EQ(reader.Remaining(), 0u);

        ByteWriter writer;
        WriteOne(writer, c.kind, c.value);
        EXPECT_EQ(writer.Bytes(), c.bytes);
    }
}

TEST(ByteReaderWriterTest, AShortBufferYieldsZeroFailsAndStaysAtItsEnd) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // One byte short of the value, and an empty buffer.
        for (size_t length : {c.bytes.size() - 1, size_t{0}}) {
            // The cast is needed because iterator arithmetic takes a signed offset.
            const std::vector<uint8_t> bytes(c.bytes.begin(),
                                             c.bytes.begin() + static_cast<ptrdiff_t>(length));
            ByteReader reader(bytes);
            // A short read gives 0, never a partial value, and Remaining shows the reader parked
            // at the buffer's end.
            EXPECT_EQ(ReadOne(reader, c.kind), 0u);
            EXPECT_FALSE(reader.Ok());
            EXPECT_EQ(reader.Remaining(), 0u);
            // The failure sticks: a later read that would fit an empty value still fails.
            EXPECT_TRUE(reader.Take(0).empty());
            EXPECT_FALSE(reader.Ok());
        }
    }
}

TEST(ByteReaderWriterTest, FieldsReadInSequenceUpToTheEnd) {
    // The packet traces as Be16 0x000A from 00 0A, U8 03, Le16 0x1234 from 34 12, then the tail AA
    // BB.
    const std::vector<uint8_t> packet = {0x00, 0x0A, 0x03, 0x34, 0x12, 0xAA, 0xBB};
    ByteReader reader(packet);
    EXPECT_EQ(reader.Be16(), 0x000A);
    EXPECT_EQ(reader.U8(), 0x03);
    EXPECT_EQ(reader.Le16(), 0x1234);
    // Rest reports the tail without consuming it, which is why Take(2) still starts at AA.
    EXPECT_EQ(reader.Rest().size(), 2u);
    EXPECT_EQ(reader.Take(2).front(), 0xAA);
    EXPECT_TRUE(reader.Ok());
    // With nothing left, U8 returns 0 and turns the reader's state to failed.
    EXPECT_EQ(reader.U8(), 0);
    EXPECT_FALSE(reader.Ok());
    EXPECT_TRUE(reader.Rest().empty());

    const std::vector<uint8_t> tail = {0xAA, 0xBB};
    ByteWriter writer;
    // Each writer call returns the writer so the calls chain, and Take hands back the accumulated
    // bytes.
    writer.Be16(0x000A).U8(0x03).Le16(0x1234).Append(tail);
    EXPECT_EQ(writer.Take(), packet);
}

TEST(ByteReaderWriterTest, FormatKeepsTextsOfAnyLength) {
    EXPECT_EQ(Format("Crystal trim: 0x%x.", 0x2f), "Crystal trim: 0x2f.");
    EXPECT_EQ(Format("%s", ""), "");
    const std::string longText(1000, 'x');
    // A 1000-character argument checks that the result holds the whole text and is not cut to some
    // fixed buffer.
    EXPECT_EQ(Format("[%s] %d", longText.c_str(), 7), "[" + longText + "] 7");
}
