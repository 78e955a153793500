/*
 * Answers prompts without a window. Texts go to the error stream, questions answer true and file
 * choice answers none. ShowPasskey blocks in the event loop until ClosePasskey gives a result.
 */
#include "platform/HeadlessPrompts.h"

#include <ostream>

namespace mirelo {

HeadlessPrompts::HeadlessPrompts(EventLoop& loop, std::ostream& err) : m_loop(loop), m_err(err) {}

void HeadlessPrompts::ShowMessage(const std::string& text, const std::string& caption, PromptIcon) {
    m_err << caption << ": " << text << std::endl;
}

bool HeadlessPrompts::AskYesNo(const std::string& text, const std::string& caption, PromptIcon) {
    m_err << caption << ": " << text << " [answered Yes]" << std::endl;
    return true;
}

std::optional<std::string> HeadlessPrompts::OpenFile(const std::vector<FileFilter>&) {
    return std::nullopt;
}

PromptResult HeadlessPrompts::ShowPasskey(const std::string& passkey, const std::string& device) {
    m_err << "Passkey: " << passkey << " for " << device << std::endl;
    m_passkeyOpen = true;
    // Drops a result left by an earlier prompt so the loop waits for a new one.
    m_passkeyResult.reset();
    // Other tasks and timers keep running meanwhile; one of them must call ClosePasskey to end the
    // wait.
    m_loop.RunUntil([this] { return m_passkeyResult.has_value(); });
    m_passkeyOpen = false;
    return m_passkeyResult.value_or(PromptResult::Cancel);
}

void HeadlessPrompts::ClosePasskey(PromptResult result) {
    // A close with no passkey prompt open is ignored, so it cannot answer a later prompt early.
    if (m_passkeyOpen) m_passkeyResult = result;
}

void HeadlessPrompts::ShowAbout(const std::string& title, const std::string& text) {
    m_err << title << ": " << text << std::endl;
}

}  // namespace mirelo
