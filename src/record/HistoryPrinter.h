#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "record/AttemptRecord.h"

namespace mirelo {

// Writes rows of the record as a table (for a terminal), CSV with a header, or JSON lines;
// the CSV header and the JSON keys are the database's column names.
class HistoryPrinter {
public:
    enum class Format { Table, Csv, Json };

    static void Print(const std::vector<AttemptRecord>& rows, Format format, std::ostream& out);
    // The columns, in the order every format writes them.
    static const std::vector<std::string>& Columns();
    // A row's fields as text, in the order of Columns().
    static std::vector<std::string> Fields(const AttemptRecord& row);
};

}  // namespace mirelo
