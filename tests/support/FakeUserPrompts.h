#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/UserPrompts.h"

namespace mirelo {

// UserPrompts for tests: records every dialog shown and answers from scripted queues.
class FakeUserPrompts : public UserPrompts {
public:
    enum class Kind { Message, Question, OpenFile, Passkey, About };

    struct Shown {
        Kind kind;
        std::string text;     // the passkey for Kind::Passkey
        std::string caption;  // the title for Kind::About, the device for Kind::Passkey
        PromptIcon icon = PromptIcon::None;
        std::vector<FileFilter> filters;
    };

    void ShowMessage(const std::string& text, const std::string& caption,
                     PromptIcon icon) override {
        shown.push_back({Kind::Message, text, caption, icon, {}});
    }

    bool AskYesNo(const std::string& text, const std::string& caption, PromptIcon icon) override {
        shown.push_back({Kind::Question, text, caption, icon, {}});
        return Next(yesNoAnswers, false);
    }

    std::optional<std::string> OpenFile(const std::vector<FileFilter>& filters) override {
        shown.push_back({Kind::OpenFile, "", "", PromptIcon::None, filters});
        return Next(fileAnswers, std::optional<std::string>{});
    }

    PromptResult ShowPasskey(const std::string& passkey, const std::string& device) override {
        shown.push_back({Kind::Passkey, passkey, device, PromptIcon::None, {}});
        m_passkeyOpen = true;
        m_passkeyResult = passkeyAnswer;
        if (whilePasskeyShown) whilePasskeyShown();
        m_passkeyOpen = false;
        return m_passkeyResult;
    }

    void ClosePasskey(PromptResult result) override {
        if (!m_passkeyOpen) return;
        m_passkeyOpen = false;
        m_passkeyResult = result;
    }

    void ShowAbout(const std::string& title, const std::string& text) override {
        shown.push_back({Kind::About, text, title, PromptIcon::None, {}});
    }

    std::vector<Shown> shown;
    std::deque<bool> yesNoAnswers;                       // No once used up
    std::deque<std::optional<std::string>> fileAnswers;  // cancelled once used up
    // Runs while a passkey prompt is open, standing in for its nested loop: a test injects
    // reports and runs its loop here. The prompt then ends as ClosePasskey said, else with
    // `passkeyAnswer` (the operator's choice).
    std::function<void()> whilePasskeyShown;
    PromptResult passkeyAnswer = PromptResult::Cancel;

private:
    template <typename T>
    static T Next(std::deque<T>& answers, T whenEmpty) {
        if (answers.empty()) return whenEmpty;
        T answer = answers.front();
        answers.pop_front();
        return answer;
    }

    bool m_passkeyOpen = false;
    PromptResult m_passkeyResult = PromptResult::Cancel;
};

}  // namespace mirelo
