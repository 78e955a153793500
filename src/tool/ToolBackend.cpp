/*
 * Builds the radio by name: bluez gives a BluezBackend, and any other name the simulated radio,
 * returning nullptr with the error SimRadio::Create gives when that fails.
 */
#include "tool/ToolBackend.h"

#include "tool/BluezBackend.h"
#include "tool/SimBackend.h"

namespace mirelo {

std::unique_ptr<ToolBackend> ToolBackend::Create(const std::string& name, EventLoop& loop,
                                                 const sim::SimOptions& simOptions,
                                                 const std::string& adapter, UserPrompts& prompts,
                                                 std::string& error) {
    if (name == kBluez) return std::make_unique<BluezBackend>(loop, adapter, prompts);
    auto radio = sim::SimRadio::Create(loop, simOptions, error);
    if (!radio) return nullptr;
    return std::make_unique<SimBackend>(std::move(radio));
}

}  // namespace mirelo
