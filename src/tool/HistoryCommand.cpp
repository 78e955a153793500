/*
 * Opens the record for reading only, narrows the filter to the image's SHA-256 when --image is
 * given, and prints the matching rows as a table, CSV or JSON lines.
 */
#include "tool/HistoryCommand.h"

#include <iostream>

#include "app/ExitStatus.h"
#include "record/HistoryPrinter.h"
#include "record/ImageDigest.h"
#include "tool/OpenRecord.h"

namespace mirelo {

int RunHistory(HistoryOptions options) {
    std::string error;
    // false: reading only, so a missing default file is reported rather than made.
    const auto store = OpenRecord(options.db, false, error);
    if (!store) {
        std::cerr << "The record cannot be read: " << error << "\n";
        return kExitUsage;
    }
    if (!options.image.empty()) {
        const auto sha = Sha256OfFile(options.image);
        if (!sha) {
            std::cerr << "--image: " << options.image << ": cannot be read\n";
            return kExitUsage;
        }
        options.filter.imageSha256 = *sha;
    }
    // Any text but csv or json gives the table.
    const auto format = options.format == "csv"    ? HistoryPrinter::Format::Csv
                        : options.format == "json" ? HistoryPrinter::Format::Json
                                                   : HistoryPrinter::Format::Table;
    HistoryPrinter::Print(store->Rows(options.filter), format, std::cout);
    return kExitOk;
}

}  // namespace mirelo
