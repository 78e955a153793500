#include "platform/QtSettingsStore.h"

#include <QStringList>

namespace mirelo {

bool QtSettingsStore::OpenKey(const std::string& keyPath) {
    QStringList parts = QString::fromStdString(keyPath).split('\\', Qt::SkipEmptyParts);
    if (!parts.isEmpty() && parts.front() == "Software") parts.pop_front();
    if (parts.size() < 2) return false;
    const QString organisation = parts.takeFirst();
    const QString application = parts.takeFirst();
    m_settings = std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                             organisation, application);
    if (!parts.isEmpty()) m_settings->beginGroup(parts.join('/'));
    return m_settings->status() == QSettings::NoError;
}

void QtSettingsStore::CloseKey() {
    if (m_settings) m_settings->sync();
    m_settings.reset();
}

std::optional<uint32_t> QtSettingsStore::ReadNumber(const std::string& name) {
    if (!m_settings) return std::nullopt;
    const QVariant value = m_settings->value(QString::fromStdString(name));
    bool ok = false;
    const uint32_t number = value.toUInt(&ok);
    if (!value.isValid() || !ok) return std::nullopt;
    return number;
}

std::optional<std::string> QtSettingsStore::ReadString(const std::string& name, size_t maxLength) {
    if (!m_settings) return std::nullopt;
    const QVariant value = m_settings->value(QString::fromStdString(name));
    if (!value.isValid()) return std::nullopt;
    const QString text = value.toString();
    if (static_cast<size_t>(text.size()) > maxLength) return std::nullopt;
    return text.toStdString();
}

void QtSettingsStore::WriteNumber(const std::string& name, uint32_t value) {
    if (m_settings) m_settings->setValue(QString::fromStdString(name), value);
}

void QtSettingsStore::WriteString(const std::string& name, const std::string& value) {
    if (m_settings)
        m_settings->setValue(QString::fromStdString(name), QString::fromStdString(value));
}

}  // namespace mirelo
