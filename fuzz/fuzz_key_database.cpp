// The key database loader on arbitrary XML text, then lookups by version, name and id taken
// from the input. A loaded database answers a found name's id with a key of that id; a refused
// one answers nothing.
//
// Input: bytes 0-1 the version and bytes 2-3 the id looked up (least significant byte first),
// byte 4 the length of the name looked up (at most 32), the name, then the database text.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzCheck.h"
#include "ScratchDir.h"
#include "engine/bootloader/CsKeysInfo.h"

namespace {

constexpr size_t kMaxName = 32;

uint16_t Word(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5 || data[4] > kMaxName || size < 5u + data[4]) return 0;
    const uint16_t version = Word(data);
    const uint16_t id = Word(data + 2);
    const std::string name(reinterpret_cast<const char*>(data) + 5, data[4]);
    const size_t header = 5u + data[4];
    const auto path = mirelo::fuzz::ScratchDir::Get().Write(
        "cskey_db.xml",
        std::string_view(reinterpret_cast<const char*>(data) + header, size - header));

    using mirelo::CsKeyResult;
    mirelo::CCsKeysInfo database;
    const CsKeyResult loaded = database.LoadDatabase(path.string());
    FUZZ_CHECK(loaded == CsKeyResult::Ok || loaded == CsKeyResult::FormatError);

    const CsKeyResult chosen = database.SetInterestedVersion(version);
    FUZZ_CHECK(chosen == CsKeyResult::Ok || chosen == CsKeyResult::UnknownVersion);
    if (loaded != CsKeyResult::Ok) FUZZ_CHECK(chosen == CsKeyResult::UnknownVersion);

    uint16_t foundId = 0;
    const CsKeyResult byName = database.KeyIdFromName(name, foundId);
    mirelo::CsKeyStruct details;
    if (byName == CsKeyResult::Ok) {
        FUZZ_CHECK(foundId != 0 && database.KeyDetailsFromId(foundId, details) == CsKeyResult::Ok &&
                   details.id == foundId);
    }
    const CsKeyResult byId = database.KeyDetailsFromId(id, details);
    if (byId == CsKeyResult::Ok) FUZZ_CHECK(details.id == id && !details.name.empty());
    if (chosen != CsKeyResult::Ok) {
        FUZZ_CHECK(byName == CsKeyResult::UnknownVersion && byId == CsKeyResult::UnknownVersion);
    }
    return 0;
}
