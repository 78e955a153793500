#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "record/AttemptRecord.h"

namespace mirelo {

// Which rows `history` shows; an empty field does not filter.
struct HistoryFilter {
    std::string imageSha256;
    std::string device;  // an address in any letter case, or a name exactly
    std::string since;   // rows started at or after this UTC date or time (ISO 8601)
};

// What a claim on a unit found.
enum class ClaimResult {
    Claimed,         // the attempt's row is in, open: the unit is this caller's
    InProgress,      // another attempt on the unit is open (this station's or another's)
    AlreadyUpdated,  // the unit was recorded as updated with this image
    Failed,          // the database refused; `error` says why
};

// The upgrade record: one row per attempt, written when the unit is taken and completed at its
// end, each in its own transaction. Every side keeps the same columns and behaves alike.
class RecordStore {
public:
    virtual ~RecordStore() = default;

    // Marks every attempt of `station` on `adapter` still open (its process ended without
    // completing it) interrupted, ended at `now`; how many there were, or none when the
    // database refused the change. The caller holds the adapter's lock, so no running process
    // has such an attempt in progress; attempts of other stations and of other adapters may be
    // under way and are left alone.
    virtual std::optional<int> CloseInterrupted(const std::string& station,
                                                const std::string& adapter, const std::string& now,
                                                std::string& error) = 0;
    // Inserts the attempt and sets its id: open while it has no outcome, else complete with
    // its end, outcome and reason in the same statement (a unit skipped at once).
    virtual bool Begin(AttemptRecord& record, std::string& error) = 0;
    // Takes the unit of `record` for this attempt in one transaction: inserts the row open and
    // sets its id, unless an attempt on the unit is open or it was updated with this image.
    // Two callers, in one process or on two stations, never both claim one unit.
    virtual ClaimResult Claim(AttemptRecord& record, std::string& error) = 0;
    // Completes the attempt of `record.id` with its end, outcome and figures.
    virtual bool End(const AttemptRecord& record, std::string& error) = 0;
    // Whether the unit at `address` was recorded as updated with the image of `sha256`.
    virtual bool WasUpdated(const std::string& address, const std::string& sha256) const = 0;
    // The rows that pass `filter`, oldest first.
    virtual std::vector<AttemptRecord> Rows(const HistoryFilter& filter) const = 0;
};

// RecordStore::CloseInterrupted, said on `err`: how many attempts were closed, or why the
// record could not be written; false then.
bool CloseInterruptedAttempts(RecordStore& store, const std::string& station,
                              const std::string& adapter, const std::string& now,
                              std::ostream& err);

// Whether `location` names a PostgreSQL database (a postgresql:// or postgres:// URL) rather
// than an SQLite file.
bool IsDatabaseUrl(const std::string& location);

// Opens the record at `location`: a PostgreSQL URL or an SQLite path. None, with `error` set,
// when it cannot be reached, read or (for writing) written.
std::unique_ptr<RecordStore> OpenRecordStore(const std::string& location, bool forWriting,
                                             std::string& error);

}  // namespace mirelo
