/*
 * Loads the XML key database into a map from key block version to that block's keys, and answers
 * lookups against the block of the version chosen last. LoadDatabase parses the file with pugixml
 * and hands the document to ReadKeyBlocks, which checks every block and key; the result is swapped
 * in only when all of it is well formed. SetInterestedVersion only stores the version. Both
 * lookups go through InterestedKeys, which finds that version's vector on every call, so a version
 * set before a load works once a matching block is loaded.
 */
#include "engine/bootloader/CsKeysInfo.h"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "core/EventBus.h"
#include "core/InstallLayout.h"

namespace mirelo {

namespace {

// The attribute as a decimal number of 0 to 65535; nothing when it is missing or not one.
std::optional<uint16_t> Number(const pugi::xml_node& node, const char* attribute) {
    // A missing attribute yields an empty string, which the text == end test below rejects.
    const char* text = node.attribute(attribute).value();
    const char* end = text + std::strlen(text);
    uint16_t value = 0;
    // For an unsigned type from_chars takes no sign, space or '+'. "65536" fails as out of range,
    // and "12x" stops at 'x', leaving rest short of end.
    const auto [rest, error] = std::from_chars(text, end, value);
    if (text == end || error != std::errc() || rest != end) return std::nullopt;
    return value;
}

// Reads every key block of the document; false with `why` set at the first malformed entry.
bool ReadKeyBlocks(const pugi::xml_document& document,
                   std::map<uint16_t, std::vector<CsKeyStruct>>& blocks, std::string& why) {
    const pugi::xml_node root = document.child("keydatabase");
    if (!root) {
        why = "no <keydatabase> element";
        return false;
    }
    for (const pugi::xml_node& block : root.children("keyblock")) {
        const auto version = Number(block, "version");
        // LoadDatabase passes an empty map, so a version already present can only come from an
        // earlier block of this same document.
        if (!version || blocks.count(*version)) {
            why = "a key block without a version, or a version listed twice";
            return false;
        }
        // operator[] creates the entry, so a block with no keys is still listed:
        // SetInterestedVersion accepts its version, and every lookup then answers NotFound.
        auto& keys = blocks[*version];
        for (const pugi::xml_node& node : block.children("key")) {
            const std::string name = node.attribute("name").value();
            const auto id = Number(node, "id");
            const auto offset = Number(node, "offset");
            const auto length = Number(node, "length");
            // Names need only be unique within one block, so different versions may reuse a name.
            // Ids are not checked for repeats; if two keys share one, KeyDetailsFromId answers the
            // first listed.
            const bool listed = std::any_of(keys.begin(), keys.end(),
                                            [&](const CsKeyStruct& k) { return k.name == name; });
            // An id of 0 is refused because CsKeyStruct uses 0 for no key. An offset or length of
            // 0 is accepted.
            if (name.empty() || listed || !id || *id == 0 || !offset || !length) {
                why = "key block version " + std::to_string(*version) + ": key \"" + name +
                      "\" lacks a unique name, a non-zero id, an offset or a length";
                return false;
            }
            keys.push_back(CsKeyStruct{*id, name, *offset, *length});
        }
    }
    // A root element with no keyblock children fails here.
    if (blocks.empty()) {
        why = "no key blocks";
        return false;
    }
    return true;
}

}  // namespace

CsKeyResult CCsKeysInfo::LoadDatabase(const std::string& path) {
    // The map is cleared before parsing, so any failure below leaves nothing from an earlier file.
    m_keyBlocks.clear();
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_file(path.c_str());
    std::map<uint16_t, std::vector<CsKeyStruct>> blocks;
    std::string why;
    CsKeyResult result = CsKeyResult::Ok;
    // Only an unreadable or missing file counts as FileError; any other parse failure is
    // FormatError.
    if (parsed.status == pugi::status_file_not_found || parsed.status == pugi::status_io_error) {
        why = parsed.description();
        result = CsKeyResult::FileError;
    } else if (!parsed) {
        why = parsed.description();
        result = CsKeyResult::FormatError;
    } else if (!ReadKeyBlocks(document, blocks, why)) {
        result = CsKeyResult::FormatError;
    }
    if (result != CsKeyResult::Ok) {
        PostLog("Could not load the key database \"" + path + "\" (" + why +
                    "). Key block values cannot be located.",
                LOG_WARNING);
        return result;
    }
    m_keyBlocks = std::move(blocks);
    return result;
}

CsKeyResult CCsKeysInfo::SetInterestedVersion(uint16_t version) {
    m_interestedVersion = version;
    // The version stays stored even when it is unlisted, so a later LoadDatabase can make it
    // resolve.
    return InterestedKeys() ? CsKeyResult::Ok : CsKeyResult::UnknownVersion;
}

// Linear scan of the interested block; the first key with that name wins.
CsKeyResult CCsKeysInfo::KeyIdFromName(const std::string& name, uint16_t& id) const {
    const auto* keys = InterestedKeys();
    if (!keys) return CsKeyResult::UnknownVersion;
    for (const auto& key : *keys) {
        if (key.name == name) {
            id = key.id;
            return CsKeyResult::Ok;
        }
    }
    return CsKeyResult::NotFound;
}

CsKeyResult CCsKeysInfo::KeyDetailsFromId(uint16_t id, CsKeyStruct& details) const {
    const auto* keys = InterestedKeys();
    if (!keys) return CsKeyResult::UnknownVersion;
    for (const auto& key : *keys) {
        if (key.id == id) {
            details = key;
            return CsKeyResult::Ok;
        }
    }
    return CsKeyResult::NotFound;
}

// The pointer stays valid only until the next LoadDatabase, which clears or replaces the map.
const std::vector<CsKeyStruct>* CCsKeysInfo::InterestedKeys() const {
    const auto found = m_keyBlocks.find(m_interestedVersion);
    return found == m_keyBlocks.end() ? nullptr : &found->second;
}

std::filesystem::path CCsKeysInfo::DefaultDatabasePath() {
    constexpr const char* kFileName = "cskey_db.xml";
    const auto executableDirectory = InstallLayout::ExecutableDirectory();
    const std::filesystem::path besideExecutable = executableDirectory.empty()
                                                       ? std::filesystem::path(kFileName)
                                                       : executableDirectory / kFileName;
    std::vector<std::filesystem::path> candidates{"../tools/bin/cskey_db.xml", kFileName,
                                                  besideExecutable};
    if (const auto data = InstallLayout::DataDirectory(); !data.empty()) {
        candidates.push_back(data / kFileName);
    }
    std::error_code error;
    // The error_code overload does not throw; an error reading a candidate counts as not found.
    // With no executable directory, besideExecutable is the bare file name and is tested twice.
    for (const auto& candidate : candidates) {
        if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    }
    // Returned even though it does not exist, so LoadDatabase reports a FileError that names this
    // path.
    return besideExecutable;
}

}  // namespace mirelo
