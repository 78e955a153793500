/*
 * Loads the key-information XML into a map from key block version to that version's keys, and
 * finds the file on disk. Load reads keyblock and key elements through ReadKey and ReadNumber into
 * a local map and moves it into m_versions only on success, so any failure leaves the database
 * empty. Keys answers lookups from that map, and Locate does not need a loaded database.
 */
#include "sim/SimKeyDatabase.h"

#include <pugixml.hpp>

#include <charconv>
#include <cstring>

namespace mirelo::sim {

namespace {

// A 16-bit unsigned decimal attribute; false when it is missing or not such a number.
bool ReadNumber(const pugi::xml_node& node, const char* name, uint16_t& value) {
    const char* text = node.attribute(name).value();
    const char* end = text + std::strlen(text);
    // from_chars takes digits only, so a sign, a blank or "70000" (out of range for uint16_t)
    // fails; rest must also reach end, so "12x" is refused.
    const auto [rest, ec] = std::from_chars(text, end, value);
    return *text != '\0' && ec == std::errc() && rest == end;
}

bool ReadKey(const pugi::xml_node& node, SimKey& key, std::string& error) {
    key.name = node.attribute("name").value();
    if (key.name.empty()) {
        error = "a key without a name";
        return false;
    }
    // The three fields are checked in this order, so the error names the first bad one.
    for (const auto& [field, value] : {std::pair{"id", &key.id}, std::pair{"offset", &key.offset},
                                       std::pair{"length", &key.length}}) {
        if (!ReadNumber(node, field, *value)) {
            error = "key \"" + key.name + "\": " + field + " is not a number 0 to 65535";
            return false;
        }
    }
    // The sum is taken in int and cannot wrap: offset 65000 with length 600 gives 65600 and is
    // refused, while 65000 with 535 ends exactly at 0xFFFF and passes.
    if (key.id == 0 || key.offset + key.length > 0xFFFF) {
        error = "key \"" + key.name + "\": id 0 or a key past the end of a key block";
        return false;
    }
    return true;
}

}  // namespace

bool SimKeyDatabase::Load(const std::filesystem::path& path, std::string& error) {
    m_versions.clear();
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_file(path.c_str());
    if (!parsed) {
        error = path.string() + ": " + parsed.description();
        return false;
    }
    std::map<uint16_t, std::vector<SimKey>> versions;
    // A missing keydatabase root yields no blocks and ends in the "no key blocks" error. A block
    // with no key elements still lists its version, with an empty key list.
    for (const auto& block : document.child("keydatabase").children("keyblock")) {
        uint16_t version = 0;
        if (!ReadNumber(block, "version", version) || versions.count(version) != 0) {
            error = path.string() + ": a key block without a version, or listed twice";
            return false;
        }
        auto& keys = versions[version];
        for (const auto& node : block.children("key")) {
            SimKey key;
            if (!ReadKey(node, key, error)) {
                error = path.string() + ": version " + std::to_string(version) + ", " + error;
                return false;
            }
            keys.push_back(key);
        }
    }
    if (versions.empty()) {
        error = path.string() + ": no key blocks";
        return false;
    }
    m_versions = std::move(versions);
    return true;
}

const std::vector<SimKey>* SimKeyDatabase::Keys(uint16_t version) const {
    const auto found = m_versions.find(version);
    return found == m_versions.end() ? nullptr : &found->second;
}

std::filesystem::path SimKeyDatabase::Locate() {
    std::error_code ec;
    std::vector<std::filesystem::path> candidates = {"../tools/bin/cskey_db.xml", "cskey_db.xml"};
    // Where /proc/self/exe cannot be read, that candidate is left out; the relative candidates
    // resolve against the working directory and come first.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) candidates.push_back(executable.parent_path() / "cskey_db.xml");
    for (const auto& candidate : candidates) {
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return {};
}

}  // namespace mirelo::sim
