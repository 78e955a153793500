/*
 * Turns --adapters text into adapter names, checks a name against the backend's naming scheme,
 * checks that the adapters' links can hold --parallel, and lists the kernel's hci adapters.
 */
#include "tool/AdapterNames.h"

#include <algorithm>
#include <filesystem>
#include <regex>

#include "platform/AdapterLock.h"
#include "tool/ToolBackend.h"

namespace mirelo {

std::vector<std::string> AdapterNames(const std::string& list) {
    std::vector<std::string> names;
    size_t start = 0;
    // Splits at each comma with no trimming: "hci0,,hci1" gives hci0, an empty name and hci1, and
    // an empty list gives one empty name.
    for (size_t comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1) {
        names.push_back(list.substr(start, comma - start));
    }
    names.push_back(list.substr(start));
    return names;
}

bool ValidAdapterName(const std::string& backend, const std::string& name, std::string& error) {
    if (backend == ToolBackend::kBluez) {
        if (std::regex_match(name, std::regex("hci[0-9]{1,3}"))) return true;
        error = "\"" + name + "\" is no adapter name of bluetoothd (hci0, hci1 ...)";
        return false;
    }
    std::smatch match;
    // Plain sim, or sim-N with N from 2 to kSimulatedRadios; sim-0 and sim-1 are refused, and at
    // most two digits keep stoi in range.
    if (name == ToolBackend::kSim) return true;
    if (std::regex_match(name, match, std::regex("sim-([0-9]{1,2})"))) {
        const int radio = std::stoi(match[1].str());
        if (radio >= 2 && radio <= AdapterLock::kSimulatedRadios) return true;
    }
    error = "\"" + name + "\" is no simulated adapter (sim, sim-2 ... sim-" +
            std::to_string(AdapterLock::kSimulatedRadios) + ")";
    return false;
}

bool EnoughLinks(uint32_t parallel, size_t adapters, uint32_t linksPerAdapter, std::string& error) {
    // With --parallel 5 on 2 adapters of 2 links, 5 > 4, so the result is false.
    if (parallel <= adapters * linksPerAdapter) return true;
    error = "--parallel " + std::to_string(parallel) + " needs more links than " +
            std::to_string(adapters) + " adapter(s) x " + std::to_string(linksPerAdapter) +
            " (--links-per-adapter) give";
    return false;
}

std::vector<std::string> SystemAdapters() {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code form leaves the list empty instead of throwing when the directory cannot be
    // read.
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/bluetooth", error)) {
        const std::string name = entry.path().filename().string();
        if (std::regex_match(name, std::regex("hci[0-9]+"))) names.push_back(name);
    }
    // hci2 before hci10.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        // Shorter names sort first; names of equal length compare as strings.
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return names;
}

}  // namespace mirelo
