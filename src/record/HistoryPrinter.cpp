#include "record/HistoryPrinter.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/TextFormat.h"

namespace mirelo {

namespace {

std::string Fixed(double value, int decimals) { return Format("%.*f", decimals, value); }

std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

nlohmann::json Json(const AttemptRecord& r) {
    return {{"started_at", r.started_at},
            {"ended_at", r.ended_at},
            {"station", r.station},
            {"adapter", r.adapter},
            {"address", r.address},
            {"name", r.name},
            {"method", r.method},
            {"image_path", r.image_path},
            {"image_size", r.image_size},
            {"image_sha256", r.image_sha256},
            {"outcome", r.outcome},
            {"verified", r.verified},
            {"reason", r.reason},
            {"phase", r.phase},
            {"bytes", r.bytes},
            {"seconds", r.seconds},
            {"bytes_per_s", r.bytes_per_s},
            {"attempt", r.attempt},
            {"version", r.version}};
}

}  // namespace

const std::vector<std::string>& HistoryPrinter::Columns() {
    static const std::vector<std::string> columns = {
        "started_at", "ended_at",   "station",      "adapter", "address",  "name",   "method",
        "image_path", "image_size", "image_sha256", "outcome", "verified", "reason", "phase",
        "bytes",      "seconds",    "bytes_per_s",  "attempt", "version"};
    return columns;
}

std::vector<std::string> HistoryPrinter::Fields(const AttemptRecord& r) {
    return {r.started_at,
            r.ended_at,
            r.station,
            r.adapter,
            r.address,
            r.name,
            r.method,
            r.image_path,
            std::to_string(r.image_size),
            r.image_sha256,
            r.outcome,
            r.verified ? "1" : "0",
            r.reason,
            r.phase,
            std::to_string(r.bytes),
            Fixed(r.seconds, 3),
            Fixed(r.bytes_per_s, 1),
            std::to_string(r.attempt),
            r.version};
}

void HistoryPrinter::Print(const std::vector<AttemptRecord>& rows, Format format,
                           std::ostream& out) {
    const auto& columns = Columns();
    if (format == Format::Json) {
        for (const auto& row : rows) out << Json(row).dump() << "\n";
        return;
    }
    if (format == Format::Csv) {
        for (size_t i = 0; i < columns.size(); ++i) out << (i ? "," : "") << columns[i];
        out << "\n";
        for (const auto& row : rows) {
            const auto fields = Fields(row);
            for (size_t i = 0; i < fields.size(); ++i) out << (i ? "," : "") << CsvField(fields[i]);
            out << "\n";
        }
        return;
    }
    // The table: the columns a reader looks at first, each as wide as its widest cell.
    static const std::vector<size_t> shown = {0, 4, 5, 6, 10, 11, 17, 14, 15, 12};
    std::vector<std::vector<std::string>> cells;
    std::vector<std::string> header;
    for (size_t column : shown) header.push_back(columns[column]);
    cells.push_back(header);
    for (const auto& row : rows) {
        const auto fields = Fields(row);
        std::vector<std::string> line;
        for (size_t column : shown) line.push_back(fields[column]);
        cells.push_back(line);
    }
    std::vector<size_t> widths(shown.size(), 0);
    for (const auto& line : cells) {
        for (size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
    }
    for (const auto& line : cells) {
        std::string text;
        for (size_t i = 0; i < line.size(); ++i) {
            text += line[i];
            if (i + 1 < line.size()) text += std::string(widths[i] - line[i].size() + 2, ' ');
        }
        out << text << "\n";
    }
}

}  // namespace mirelo
