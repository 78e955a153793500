#pragma once

#include <gtest/gtest.h>

#include <string>

#include "record/RecordStore.h"

namespace mirelo::test {

// An open attempt on unit `address` with an image of content `sha`, as a station writes it
// when it takes the unit.
inline AttemptRecord Attempt(const std::string& address, const std::string& sha,
                             const std::string& startedAt = "2026-12-01T10:00:00.000Z") {
    AttemptRecord row;
    row.started_at = startedAt;
    row.station = "rig-1";
    row.adapter = "sim";
    row.address = address;
    row.name = "Tag 1";
    row.image_path = "/images/a.img";
    row.image_size = 13418;
    row.image_sha256 = sha;
    row.attempt = 1;
    row.version = "3.0.0.5";
    return row;
}

// Completes `row` with `outcome` and the figures of a short run; false when the store refused.
inline bool Complete(RecordStore& store, AttemptRecord& row, const std::string& outcome) {
    row.ended_at = "2026-12-01T10:01:00.000Z";
    row.method = "bootloader";
    row.outcome = outcome;
    row.verified = outcome == "updated";
    row.reason = outcome == "updated" ? "done" : "Update failed because image is corrupted.";
    row.phase = outcome == "updated" ? "" : "restart";
    row.bytes = 2048;
    row.seconds = 2.5;
    row.bytes_per_s = 819.2;
    std::string error;
    const bool ok = store.End(row, error);
    EXPECT_TRUE(ok) << error;
    return ok;
}

}  // namespace mirelo::test
