#include "record/RecordStore.h"

#include "record/PostgresRecordStore.h"
#include "record/SqliteRecordStore.h"

namespace mirelo {

bool IsDatabaseUrl(const std::string& location) {
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

std::unique_ptr<RecordStore> OpenRecordStore(const std::string& location, bool forWriting,
                                             std::string& error) {
    if (IsDatabaseUrl(location)) return PostgresRecordStore::Open(location, forWriting, error);
    return SqliteRecordStore::Open(location, forWriting, error);
}

}  // namespace mirelo
