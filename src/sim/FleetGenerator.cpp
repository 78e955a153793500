/*
 * Expands each item of a generate list into device entries. ExpandItem checks the item's own
 * fields and copies the rest of the item into every entry. Each unit gets an address made of the
 * prefix followed by its number, and a name made of the name prefix and a zero-padded number. When
 * faultShare is given, Chosen picks which units keep the item's faults and the others have them
 * removed. Expand stops at the first bad item and prefixes the error with that item's 1-based
 * number.
 */
#include "sim/FleetGenerator.h"

#include <cctype>
#include <random>

#include "core/TextFormat.h"

namespace mirelo::sim {

namespace {

using nlohmann::json;

constexpr int kMostUnits = 10000;

// The fields of an item that are not device fields.
constexpr const char* kOwnFields[] = {"count", "addressPrefix", "namePrefix", "faultShare", "seed"};

// The prefix's bytes, most significant first; false when it is not one to five hex pairs.
bool PrefixBytes(const std::string& text, std::vector<uint8_t>& bytes) {
    bytes.clear();
    // Each pair takes three characters, two hex digits and a colon. For "00:02:5b:10" the loop
    // reads at 0, 3, 6 and 9 and ends with four bytes.
    for (size_t i = 0; i < text.size(); i += 3) {
        unsigned value = 0;
        char separator = ':';
        if (i + 2 > text.size() || std::sscanf(text.c_str() + i, "%2x", &value) != 1 ||
            !std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
            return false;
        }
        if (i + 2 < text.size()) separator = text[i + 2];
        if (separator != ':') return false;
        bytes.push_back(static_cast<uint8_t>(value));
    }
    // A trailing colon leaves the last loop step with nothing more to read, so it is refused here.
    return !bytes.empty() && bytes.size() <= 5 && text.back() != ':';
}

// Which of `count` units get the faults: round(count * share) of them, by a partial
// Fisher-Yates shuffle driven by the seed (the same on every platform).
std::vector<bool> Chosen(int count, double share, uint32_t seed) {
    std::vector<int> order(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) order[static_cast<size_t>(i)] = i;
    // Rounds to nearest: 10 units with a share of 0.25 give 2.5 + 0.5 = 3 picks.
    const int picks = static_cast<int>(count * share + 0.5);
    std::mt19937 random(seed);
    std::vector<bool> chosen(static_cast<size_t>(count), false);
    for (int i = 0; i < picks; ++i) {
        // j is drawn from i to count - 1, so each chosen unit is taken from those not yet picked
        // and no unit is chosen twice.
        const int j = i + static_cast<int>(random() % static_cast<uint32_t>(count - i));
        std::swap(order[static_cast<size_t>(i)], order[static_cast<size_t>(j)]);
        chosen[static_cast<size_t>(order[static_cast<size_t>(i)])] = true;
    }
    return chosen;
}

bool ExpandItem(const json& item, std::vector<json>& entries, std::string& error) {
    if (!item.is_object()) {
        error = "expected an object";
        return false;
    }
    const auto fail = [&](const std::string& field, const std::string& why) {
        error = field + ": " + why;
        return false;
    };
    if (!item.contains("count") || !item["count"].is_number_integer() ||
        item["count"].get<int64_t>() < 1 || item["count"].get<int64_t>() > kMostUnits) {
        return fail("count", "expected a whole number from 1 to " + std::to_string(kMostUnits));
    }
    const int count = item["count"].get<int>();
    std::vector<uint8_t> prefix;
    if (!item.contains("addressPrefix") || !item["addressPrefix"].is_string() ||
        !PrefixBytes(item["addressPrefix"].get<std::string>(), prefix)) {
        return fail("addressPrefix", "expected one to five hex pairs such as \"00:02:5b:10\"");
    }
    const size_t free = 6 - prefix.size();
    // Units are numbered from 1 and the number fills the free low bytes. With five prefix bytes
    // one byte is left, so 255 units fit and 256 are refused. Four or more free bytes always hold
    // kMostUnits.
    if (free < 4 && count >= (1 << (8 * free))) {
        return fail("count", "more units than the address prefix leaves addresses for");
    }
    std::string namePrefix;
    if (item.contains("namePrefix")) {
        if (!item["namePrefix"].is_string()) return fail("namePrefix", "expected text");
        namePrefix = item["namePrefix"];
    }
    double share = 0;
    if (item.contains("faultShare")) {
        if (!item["faultShare"].is_number() || item["faultShare"].get<double>() < 0 ||
            item["faultShare"].get<double>() > 1) {
            return fail("faultShare", "expected a number from 0 to 1");
        }
        share = item["faultShare"];
        if (!item.contains("faults")) return fail("faultShare", "given without faults");
    }
    uint32_t seed = 1;
    if (item.contains("seed")) {
        if (!item["seed"].is_number_unsigned() || item["seed"].get<uint64_t>() > UINT32_MAX) {
            return fail("seed", "expected a whole number from 0 to 4294967295");
        }
        seed = item["seed"];
    }
    json common = item;
    for (const char* field : kOwnFields) common.erase(field);
    const bool shared = !item.contains("faultShare");  // faults without a share: every unit
    const auto chosen = Chosen(count, share, seed);
    const int width = static_cast<int>(std::to_string(count).size());
    for (int i = 0; i < count; ++i) {
        json entry = common;
        const uint64_t number = static_cast<uint64_t>(i) + 1;
        std::string address;
        // Unit 3 under prefix 00:02:5b:10 gives 00:02:5b:10:00:03. The uint8_t cast drops any
        // bytes of the number above the free ones, and the count check keeps the number within
        // them.
        for (size_t b = 0; b < 6; ++b) {
            const uint8_t byte =
                b < prefix.size() ? prefix[b] : static_cast<uint8_t>(number >> (8 * (5 - b)));
            address += Format(b ? ":%02x" : "%02x", byte);
        }
        entry["address"] = address;
        // The width is the number of digits in count, so with 120 units and namePrefix "unit" the
        // first unit is named "unit001". This address and name replace any that the item gave.
        entry["name"] = namePrefix + Format("%0*d", width, i + 1);
        if (!shared && !chosen[static_cast<size_t>(i)]) entry.erase("faults");
        entries.push_back(std::move(entry));
    }
    return true;
}

}  // namespace

bool FleetGenerator::Expand(const json& generate, std::vector<json>& entries, std::string& error) {
    if (!generate.is_array()) {
        error = "generate: expected a list";
        return false;
    }
    for (size_t i = 0; i < generate.size(); ++i) {
        std::string why;
        if (!ExpandItem(generate[i], entries, why)) {
            error = "generate " + std::to_string(i + 1) + ": " + why;
            return false;
        }
    }
    return true;
}

}  // namespace mirelo::sim
