#pragma once

#include <cstdint>
#include <string>

namespace mirelo {

// One attempt at upgrading one unit, as the record keeps it. The field names are the
// database's columns, the CSV header's and the JSON keys.
struct AttemptRecord {
    int64_t id = 0;
    std::string started_at;  // UTC, ISO 8601
    std::string ended_at;    // empty while the attempt is open
    std::string station;     // host name
    std::string adapter;
    std::string address;  // lower case, colons
    std::string name;
    std::string method;
    std::string image_path;
    int64_t image_size = 0;
    std::string image_sha256;
    // updated, skipped, not_verified, failed, cancelled, aborted, timed_out, interrupted;
    // empty while the attempt is open.
    std::string outcome;
    bool verified = false;
    std::string reason;  // the outcome or error line
    std::string phase;   // where a failed attempt stopped
    int64_t bytes = 0;
    double seconds = 0;
    double bytes_per_s = 0;
    int attempt = 1;
    std::string version;
};

}  // namespace mirelo
