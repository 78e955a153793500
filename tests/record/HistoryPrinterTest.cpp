#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "record/HistoryPrinter.h"

using namespace mirelo;

namespace {

AttemptRecord Row() {
    AttemptRecord row;
    row.started_at = "2026-12-01T10:00:00.000Z";
    row.ended_at = "2026-12-01T10:01:00.000Z";
    row.address = "00:02:5b:10:00:01";
    row.name = "Tag \"A\", bay 3";
    row.outcome = "timed_out";
    row.reason = "No progress for 5 s: the run was aborted.";
    row.bytes = 1000;
    row.seconds = 2.5;
    row.bytes_per_s = 400;
    return row;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(HistoryPrinterTest, CsvHasTheColumnsAsHeaderAndQuotesWhereNeeded) {
    std::ostringstream out;
    HistoryPrinter::Print({Row()}, HistoryPrinter::Format::Csv, out);
    const auto lines = Lines(out.str());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "started_at,ended_at,station,adapter,address,name,method,image_path,image_size,"
              "image_sha256,outcome,verified,reason,phase,bytes,seconds,bytes_per_s,attempt,"
              "version");
    EXPECT_NE(lines[1].find(",\"Tag \"\"A\"\", bay 3\","), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(",timed_out,0,No progress for 5 s: the run was aborted.,,1000,"
                            "2.500,400.0,1,"),
              std::string::npos)
        << lines[1];
}

TEST(HistoryPrinterTest, JsonLinesCarryTheColumnsAsKeys) {
    std::ostringstream out;
    HistoryPrinter::Print({Row(), Row()}, HistoryPrinter::Format::Json, out);
    const auto lines = Lines(out.str());
    ASSERT_EQ(lines.size(), 2u);
    const auto object = nlohmann::json::parse(lines[0]);
    for (const auto& column : HistoryPrinter::Columns()) {
        EXPECT_TRUE(object.contains(column)) << column;
    }
    EXPECT_EQ(object.size(), HistoryPrinter::Columns().size());
    EXPECT_EQ(object["name"], "Tag \"A\", bay 3");
    EXPECT_EQ(object["verified"], false);
    EXPECT_EQ(object["bytes"], 1000);
}

TEST(HistoryPrinterTest, TableAlignsItsColumns) {
    std::ostringstream out;
    AttemptRecord shortName = Row();
    shortName.name = "T";
    HistoryPrinter::Print({Row(), shortName}, HistoryPrinter::Format::Table, out);
    const auto lines = Lines(out.str());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("started_at", 0), 0u);
    // The column after the name starts at the same place on every line.
    const size_t method = lines[0].find("method");
    EXPECT_EQ(lines[1].find("timed_out"), lines[2].find("timed_out"));
    EXPECT_GT(lines[1].find("timed_out"), method);
}

}  // namespace
