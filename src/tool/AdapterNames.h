#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mirelo {

// --adapters all: every adapter of the backend.
inline constexpr const char* kAllAdapters = "all";

// The names of a comma-separated list, in its order (an empty item stays, to be refused).
std::vector<std::string> AdapterNames(const std::string& list);
// Whether `name` can name an adapter of `backend`: hci0, hci1 ... on bluetoothd; sim, sim-2 ...
// sim-64 on the simulated radio. False with `error` set.
bool ValidAdapterName(const std::string& backend, const std::string& name, std::string& error);
// Whether `adapters` adapters of `linksPerAdapter` links each hold `parallel` units at once;
// false with `error` set.
bool EnoughLinks(uint32_t parallel, size_t adapters, uint32_t linksPerAdapter, std::string& error);
// The computer's Bluetooth adapters (hci0, hci1 ...) as the kernel lists them, in order.
std::vector<std::string> SystemAdapters();

}  // namespace mirelo
