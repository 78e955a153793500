#pragma once

#include <iosfwd>
#include <optional>

#include "core/EventLoop.h"
#include "core/UserPrompts.h"

namespace mirelo {

// Prompts without a window: every text goes to the error stream and every question takes its
// default button (Yes). The passkey prompt stays open, with the loop running, until it is
// closed by the tool.
class HeadlessPrompts : public UserPrompts {
public:
    HeadlessPrompts(EventLoop& loop, std::ostream& err);

    void ShowMessage(const std::string& text, const std::string& caption, PromptIcon icon) override;
    bool AskYesNo(const std::string& text, const std::string& caption, PromptIcon icon) override;
    std::optional<std::string> OpenFile(const std::vector<FileFilter>& filters) override;
    PromptResult ShowPasskey(const std::string& passkey, const std::string& device) override;
    void ClosePasskey(PromptResult result) override;
    void ShowAbout(const std::string& title, const std::string& text) override;

private:
    EventLoop& m_loop;
    std::ostream& m_err;
    bool m_passkeyOpen = false;
    std::optional<PromptResult> m_passkeyResult;
};

}  // namespace mirelo
