#pragma once

#include <QPointer>
#include <optional>

#include "core/EventLoop.h"
#include "core/UserPrompts.h"

class QWidget;

namespace mirelo {

class PasskeyPrompt;

// The prompts of the window as Qt dialogs: message boxes, the yes/no question, the open-file
// dialog, the passkey prompt and the About box, each owned by the main window once it is set.
// The passkey prompt runs the tool's loop until it ends, so host reports keep being handled.
class QtPrompts : public UserPrompts {
public:
    explicit QtPrompts(EventLoop& loop) : m_loop(loop) {}
    ~QtPrompts() override;

    void SetOwner(QWidget* owner) { m_owner = owner; }

    void ShowMessage(const std::string& text, const std::string& caption, PromptIcon icon) override;
    bool AskYesNo(const std::string& text, const std::string& caption, PromptIcon icon) override;
    std::optional<std::string> OpenFile(const std::vector<FileFilter>& filters) override;
    PromptResult ShowPasskey(const std::string& passkey, const std::string& device) override;
    void ClosePasskey(PromptResult result) override;
    void ShowAbout(const std::string& title, const std::string& text) override;

    // The open-file dialog's name filters: each entry's label, with its patterns in
    // parentheses for the dialog to read and hide.
    static QStringList NameFilters(const std::vector<FileFilter>& filters);

private:
    EventLoop& m_loop;
    QPointer<QWidget> m_owner;
    PasskeyPrompt* m_passkey = nullptr;
    std::optional<PromptResult> m_passkeyResult;
};

}  // namespace mirelo
