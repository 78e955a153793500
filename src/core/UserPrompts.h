#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mirelo {

// The icon a message box or question shows.
enum class PromptIcon { None, Information, Warning, Error };

// How a modal prompt ended.
enum class PromptResult { Ok, Cancel };

// One entry of an open-file dialog's filter: the text shown and the file name patterns it
// admits, separated by ';' ("EEPROM Images: (*.img)", "*.img").
struct FileFilter {
    std::string label;
    std::string patterns;
};

// Everything the tool asks of or shows to the operator in a dialog. Each call is modal: it
// returns when the dialog has ended, and the caller's event loop keeps running meanwhile.
class UserPrompts {
public:
    virtual ~UserPrompts() = default;

    // A message box with an OK button.
    virtual void ShowMessage(const std::string& text, const std::string& caption,
                             PromptIcon icon) = 0;

    // A question with Yes and No buttons; true only for Yes.
    virtual bool AskYesNo(const std::string& text, const std::string& caption, PromptIcon icon) = 0;

    // An open-file dialog offering `filters` in order; answers the chosen file's full path, or
    // nothing when the operator cancelled.
    virtual std::optional<std::string> OpenFile(const std::vector<FileFilter>& filters) = 0;

    // Shows `passkey` large and read-only, with the device it is for ("Name (address)"), and a
    // Cancel button until the operator cancels or ClosePasskey ends it; answers how it ended.
    virtual PromptResult ShowPasskey(const std::string& passkey, const std::string& device) = 0;

    // Ends an open passkey prompt with `result`; nothing happens when none is open.
    virtual void ClosePasskey(PromptResult result) = 0;

    // The About box: window title and the line naming the program and its version.
    virtual void ShowAbout(const std::string& title, const std::string& text) = 0;
};

}  // namespace mirelo
