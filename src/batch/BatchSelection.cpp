/*
 * Holds a batch's device criteria: a list file, a name prefix, a name regex, an address prefix and
 * an "all" flag. Matches requires at least one criterion and that every criterion given passes.
 * The list and the address prefix compare addresses ignoring case, while list names must match
 * exactly. ListEntry finds a device's index in the list, which BatchRun uses to mark entries
 * resolved.
 */
#include "batch/BatchSelection.h"

#include <algorithm>
#include <cctype>
#include <fstream>

namespace mirelo {

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

bool BatchSelection::ReadList(const std::string& path, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "--devices: " + path + ": cannot be read";
        return false;
    }
    m_list.clear();
    for (std::string line; std::getline(in, line);) {
        // Text after '#' is dropped and the rest is trimmed. A duplicate is kept once, at its
        // first position, so entry indexes stay fixed.
        const std::string entry = Trimmed(line.substr(0, line.find('#')));
        if (!entry.empty() && std::find(m_list.begin(), m_list.end(), entry) == m_list.end()) {
            m_list.push_back(entry);
        }
    }
    // End of file also ends the loop, so only bad() marks a read error.
    if (in.bad()) {
        error = "--devices: " + path + ": cannot be read";
        return false;
    }
    if (m_list.empty()) {
        error = "--devices: " + path + ": lists no device";
        return false;
    }
    return true;
}

bool BatchSelection::SetNameRegex(const std::string& expression, std::string& error) {
    try {
        m_nameRegex.emplace(expression, std::regex::ECMAScript);
        return true;
    } catch (const std::regex_error& e) {
        error = "--name-regex: " + expression + ": " + e.what();
        return false;
    }
}

void BatchSelection::SetAddressPrefix(const std::string& prefix) {
    m_addressPrefix = Lower(prefix);
}

bool BatchSelection::Given() const {
    return m_all || !m_list.empty() || m_namePrefix || m_nameRegex || m_addressPrefix;
}

bool BatchSelection::Matches(const std::string& address, const std::string& name) const {
    // When no criterion is given, nothing matches.
    if (!Given()) return false;
    if (!m_list.empty() && !ListEntry(address, name)) return false;
    if (m_namePrefix && name.rfind(*m_namePrefix, 0) != 0) return false;
    if (m_nameRegex && !std::regex_search(name, *m_nameRegex)) return false;
    if (m_addressPrefix && Lower(address).rfind(*m_addressPrefix, 0) != 0) return false;
    return true;
}

std::optional<size_t> BatchSelection::ListEntry(const std::string& address,
                                                const std::string& name) const {
    const std::string lower = Lower(address);
    for (size_t i = 0; i < m_list.size(); ++i) {
        // An entry matches as an address ignoring case, or as the exact name. An empty name never
        // matches by name. The first matching index is returned.
        if (Lower(m_list[i]) == lower || (!name.empty() && m_list[i] == name)) return i;
    }
    return std::nullopt;
}

}  // namespace mirelo
