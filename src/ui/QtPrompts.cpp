/*
 * Implements the tool's prompt interface with Qt dialogs parented to the owner set by SetOwner.
 * The message, question, open-file and About dialogs run with exec and return when they close. The
 * passkey prompt is instead shown without blocking, and the tool's EventLoop runs until
 * ClosePasskey or a rejection stores a result, after which the prompt is deleted. m_passkey and
 * m_passkeyResult are the state these two calls share.
 */
#include "ui/QtPrompts.h"

#include <QFileDialog>
#include <QMessageBox>

#include "ui/AboutBox.h"
#include "ui/PasskeyPrompt.h"

namespace mirelo {

namespace {

// PromptIcon::None, and any value the switch does not list, map to no icon.
QMessageBox::Icon BoxIcon(PromptIcon icon) {
    switch (icon) {
        case PromptIcon::Information:
            return QMessageBox::Information;
        case PromptIcon::Warning:
            return QMessageBox::Warning;
        case PromptIcon::Error:
            return QMessageBox::Critical;
        case PromptIcon::None:
            break;
    }
    return QMessageBox::NoIcon;
}

}  // namespace

QtPrompts::~QtPrompts() { delete m_passkey; }

void QtPrompts::ShowMessage(const std::string& text, const std::string& caption, PromptIcon icon) {
    QMessageBox box(BoxIcon(icon), QString::fromStdString(caption), QString::fromStdString(text),
                    QMessageBox::Ok, m_owner);
    box.exec();
}

// Yes is the default button; any other way out, including closing the box, counts as No.
bool QtPrompts::AskYesNo(const std::string& text, const std::string& caption, PromptIcon icon) {
    QMessageBox box(BoxIcon(icon), QString::fromStdString(caption), QString::fromStdString(text),
                    QMessageBox::Yes | QMessageBox::No, m_owner);
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

// Example: the label Images with patterns "*.bin;*.hex" becomes "Images (*.bin *.hex)", the
// space-separated form the dialog parses.
QStringList QtPrompts::NameFilters(const std::vector<FileFilter>& filters) {
    QStringList names;
    for (const auto& filter : filters) {
        QString patterns = QString::fromStdString(filter.patterns);
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        names << QString::fromStdString(filter.label) + QStringLiteral(" (") + patterns +
                     QLatin1Char(')');
    }
    return names;
}

std::optional<std::string> QtPrompts::OpenFile(const std::vector<FileFilter>& filters) {
    QFileDialog dialog(m_owner);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // The labels already name their patterns; the dialog shows them as they are.
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setNameFilters(NameFilters(filters));
    // Cancel or an empty selection returns no path.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().front().toStdString();
}

PromptResult QtPrompts::ShowPasskey(const std::string& passkey, const std::string& device) {
    if (m_passkey) return PromptResult::Cancel;  // one prompt at a time
    // Cleared so that a result left by an earlier prompt cannot end this one.
    m_passkeyResult.reset();
    m_passkey =
        new PasskeyPrompt(QString::fromStdString(passkey), QString::fromStdString(device), m_owner);
    m_passkey->setWindowModality(Qt::ApplicationModal);
    // A cancel by the operator or by Escape rejects the dialog; a result already set by
    // ClosePasskey is kept.
    QObject::connect(m_passkey, &QDialog::rejected, [this] {
        if (!m_passkeyResult) m_passkeyResult = PromptResult::Cancel;
    });
    m_passkey->show();
    // A loop with nothing left to run can never close the prompt: that counts as Cancel.
    m_loop.RunUntil([this] { return m_passkeyResult.has_value(); });
    const PromptResult result = m_passkeyResult.value_or(PromptResult::Cancel);
    delete m_passkey;
    m_passkey = nullptr;
    return result;
}

void QtPrompts::ClosePasskey(PromptResult result) {
    // Ignored when no prompt is open or a result is already set, so the first of ClosePasskey and
    // a rejection wins. The loop in ShowPasskey then sees the stored result.
    if (!m_passkey || m_passkeyResult) return;
    m_passkeyResult = result;
    m_passkey->hide();
}

void QtPrompts::ShowAbout(const std::string& title, const std::string& text) {
    AboutBox box(QString::fromStdString(title), QString::fromStdString(text), m_owner);
    box.exec();
}

}  // namespace mirelo
