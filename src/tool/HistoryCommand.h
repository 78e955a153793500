#pragma once

#include <string>

#include "record/RecordStore.h"

namespace mirelo {

// What `mirelo-ota history` is asked for.
struct HistoryOptions {
    HistoryFilter filter;
    std::string image;
    std::string format = "table";
    std::string db;
};

// `mirelo-ota history`: prints the rows of the record that pass the filters; answers the
// exit status.
int RunHistory(HistoryOptions options);

}  // namespace mirelo
