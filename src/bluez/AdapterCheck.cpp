/*
 * Turns one synchronous look at the bus into the hardware check's yes or no. A present adapter
 * passes without a word; every other presence shows one message and fails the check. `checkBusy`
 * is ignored because the probe has no busy outcome.
 */
#include "bluez/AdapterCheck.h"

#include "core/ProductText.h"

namespace mirelo::bluez {

std::string AdapterCheck::NotNamedText(const AdapterProbe& probe) {
    std::string names;
    // Separates names with ", " and puts none before the first, so {"hci0", "hci1"} gives "hci0,
    // hci1".
    for (const std::string& name : probe.adapters) names += (names.empty() ? "" : ", ") + name;
    return "No Bluetooth adapter named \"" + probe.wanted +
           "\" was found. The adapters are: " + names + ".";
}

AdapterCheck::AdapterCheck(std::function<AdapterProbe()> probe, UserPrompts& prompts)
    : m_probe(std::move(probe)), m_prompts(prompts) {}

bool AdapterCheck::Check(bool /*checkBusy*/) {
    const AdapterProbe probe = m_probe();
    switch (probe.presence) {
        case AdapterPresence::Present:
            return true;
        case AdapterPresence::NoAdapter:
            m_prompts.ShowMessage(kNoAdapter, kMessageCaption, PromptIcon::None);
            return false;
        case AdapterPresence::NotNamed:
            m_prompts.ShowMessage(NotNamedText(probe), kMessageCaption, PromptIcon::None);
            return false;
        case AdapterPresence::NoAccess:
            m_prompts.ShowMessage(kNoAccess, kMessageCaption, PromptIcon::None);
            return false;
        case AdapterPresence::NoService:
            // NoService leaves the switch, so a value outside the listed cases also gets the
            // service message.
            break;
    }
    m_prompts.ShowMessage(kNoService, kMessageCaption, PromptIcon::None);
    return false;
}

}  // namespace mirelo::bluez
