#pragma once

#include <memory>
#include <string>

#include "record/RecordStore.h"

namespace mirelo {

// The record at `path` (a PostgreSQL URL or an SQLite file), or at the default place when
// `path` is empty (whose folder is made when writing); nullptr with `error` set when it
// cannot be opened.
std::unique_ptr<RecordStore> OpenRecord(std::string path, bool forWriting, std::string& error);

}  // namespace mirelo
