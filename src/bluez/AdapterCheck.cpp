#include "bluez/AdapterCheck.h"

#include "core/ProductText.h"

namespace mirelo::bluez {

AdapterCheck::AdapterCheck(std::function<AdapterPresence()> probe, UserPrompts& prompts)
    : m_probe(std::move(probe)), m_prompts(prompts) {}

bool AdapterCheck::Check(bool /*checkBusy*/) {
    switch (m_probe()) {
        case AdapterPresence::Present:
            return true;
        case AdapterPresence::NoAdapter:
            m_prompts.ShowMessage(kNoAdapter, kMessageCaption, PromptIcon::None);
            return false;
        case AdapterPresence::NoAccess:
            m_prompts.ShowMessage(kNoAccess, kMessageCaption, PromptIcon::None);
            return false;
        case AdapterPresence::NoService:
            break;
    }
    m_prompts.ShowMessage(kNoService, kMessageCaption, PromptIcon::None);
    return false;
}

}  // namespace mirelo::bluez
