#pragma once

#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace mirelo {

// Which advertising units a batch takes: those of a list (address in any letter case, or
// name exactly), those whose name starts with a text or matches a regular expression, those
// whose address starts with a prefix, or all of them. Forms given together must all match.
class BatchSelection {
public:
    // Reads a list file: one address or name a line; '#' starts a comment; blank lines and
    // the spaces around an entry are ignored. None, with `error` set, when it cannot be read
    // or lists nothing.
    bool ReadList(const std::string& path, std::string& error);
    void SetList(std::vector<std::string> entries) { m_list = std::move(entries); }
    void SetNamePrefix(std::string prefix) { m_namePrefix = std::move(prefix); }
    // False, with `error` set, for an expression that does not compile.
    bool SetNameRegex(const std::string& expression, std::string& error);
    void SetAddressPrefix(const std::string& prefix);
    void SetAll() { m_all = true; }

    // Whether any form was given.
    bool Given() const;
    bool HasList() const { return !m_list.empty(); }
    const std::vector<std::string>& List() const { return m_list; }
    bool Matches(const std::string& address, const std::string& name) const;
    // The list entry the unit matches, when a list was given and it does.
    std::optional<size_t> ListEntry(const std::string& address, const std::string& name) const;

private:
    std::vector<std::string> m_list;
    std::optional<std::string> m_namePrefix;
    std::optional<std::regex> m_nameRegex;
    std::optional<std::string> m_addressPrefix;  // lower case
    bool m_all = false;
};

}  // namespace mirelo
