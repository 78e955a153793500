/*
 * Picks the record store backend from the form of the location, and reports the startup sweep of
 * attempts that an earlier run left open.
 */
#include "record/RecordStore.h"

#include "record/PostgresRecordStore.h"
#include "record/SqliteRecordStore.h"

namespace mirelo {

bool CloseInterruptedAttempts(RecordStore& store, const std::string& station,
                              const std::string& adapter, const std::string& now,
                              std::ostream& err) {
    std::string why;
    const auto interrupted = store.CloseInterrupted(station, adapter, now, why);
    if (!interrupted) {
        err << "The record cannot be written: " << why << "\n" << std::flush;
        return false;
    }
    // Zero closed attempts prints nothing; only a count above zero is reported.
    if (*interrupted > 0) {
        err << *interrupted << " attempt(s) of an earlier run were left open; "
            << "recorded as interrupted.\n";
    }
    return true;
}

bool IsDatabaseUrl(const std::string& location) {
    // rfind with position 0 matches only at the start, so this is a prefix test; it is
    // case-sensitive, so a scheme in capitals is taken as an SQLite path.
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

std::unique_ptr<RecordStore> OpenRecordStore(const std::string& location, bool forWriting,
                                             std::string& error) {
    if (IsDatabaseUrl(location)) return PostgresRecordStore::Open(location, forWriting, error);
    return SqliteRecordStore::Open(location, forWriting, error);
}

}  // namespace mirelo
