/*
 * Keeps every control's state in a map keyed by control id, the device rows with an optional
 * selected index, the progress value, the transfer figures and the log box text. Each change is
 * made to the model first and only then announced: control, list, progress, transfer, log and
 * focus changes go to the observer when one is set, and row item changes go to the item-changed
 * handler. Enable, SetText, SetChecked, SetProgress, SetTransfer and SelectRow return without
 * announcing anything when the value is already the one asked for.
 */
#include "app/DialogModel.h"

#include "app/ControlIds.h"
#include "core/BleAddress.h"

namespace mirelo {

DialogModel::DialogModel() {
    const struct {
        int id;
        const char* text;
        bool enabled;
    } initial[] = {
        {IDC_SELECT_IMAGE, "&Select Image File...", false},
        {IDC_IMAGE_PATH, "", true},
        {IDC_MITM, " Enable MITM Protection", true},
        {IDC_CHALLENGE_RESPONSE, " Enable Challenge-Response", true},
        {IDC_GENERATE_KEY, "Generate New Key", true},
        {IDC_KEY, "", true},
        {IDC_SCAN, "S&can for Device", false},
        {IDC_REMOVE_PAIRING, "&Remove Pairing", false},
        {IDC_DEVICE_LIST, "", true},
        {IDC_UPDATE, kUpdateText, false},
        {IDC_PROGRESS, "", false},
        {IDC_LOG, "", true},
        {IDC_ABOUT, "&About...", true},
        {IDC_MIN_VOLTAGE, "", true},
    };
    // Every control in the table starts visible and unchecked; any other id gets a default
    // ControlState the first time a setter touches it.
    for (const auto& control : initial) {
        m_controls[control.id] = ControlState{control.enabled, true, control.text, false};
    }
}

const ControlState& DialogModel::Control(int id) const {
    // An unknown id gets this shared default state instead of a new map entry, so a const lookup
    // never grows the map.
    static const ControlState kNone{};
    const auto found = m_controls.find(id);
    return found == m_controls.end() ? kNone : found->second;
}

void DialogModel::Enable(int id, bool enabled) {
    // operator[] adds a default entry for an id not in the table before the comparison.
    auto& control = m_controls[id];
    if (control.enabled == enabled) return;
    control.enabled = enabled;
    ControlChanged(id);
}

void DialogModel::SetText(int id, const std::string& text) {
    auto& control = m_controls[id];
    if (control.text == text) return;
    control.text = text;
    ControlChanged(id);
}

void DialogModel::SetChecked(int id, bool checked) {
    auto& control = m_controls[id];
    if (control.checked == checked) return;
    control.checked = checked;
    ControlChanged(id);
}

void DialogModel::RequestFocus(int id, bool selectAll) {
    if (m_observer) m_observer->OnFocusRequested(id, selectAll);
}

void DialogModel::InsertRow(const DeviceEntry& entry) {
    m_rows.insert(m_rows.begin(), DeviceRow{AddressToText(entry.address), entry.name, entry});
    // Inserting at the front moves every row down by one, so the selected index follows its row: a
    // selection of 2 becomes 3.
    if (m_selection) ++*m_selection;
    ListChanged();
}

void DialogModel::SetRowName(size_t row, const std::string& name) {
    if (row >= m_rows.size() || m_rows[row].name == name) return;
    m_rows[row].name = name;
    m_rows[row].entry.name = name;
    ListChanged();
    // Reported as a text change; `selected` tells whether the renamed row is the selected one.
    ItemChanged(ItemChange{row, false, m_selection == row});
}

void DialogModel::RemoveRow(size_t row) {
    if (row >= m_rows.size()) return;
    m_rows.erase(m_rows.begin() + static_cast<std::ptrdiff_t>(row));
    // Removing the selected row clears the selection, and removing a row above it shifts the
    // selection up (4 becomes 3 when row 1 goes); a row below leaves it unchanged.
    if (m_selection == row) {
        m_selection.reset();
    } else if (m_selection && *m_selection > row) {
        --*m_selection;
    }
    ListChanged();
}

void DialogModel::ClearRows() {
    if (m_rows.empty()) return;
    m_rows.clear();
    m_selection.reset();
    ListChanged();
}

void DialogModel::SelectRow(size_t row) {
    // An out-of-range row or the row already selected changes nothing.
    if (row >= m_rows.size() || m_selection == row) return;
    const auto previous = m_selection;
    m_selection = row;
    ListChanged();
    // The old row's deselection is sent before the new row's selection.
    if (previous) ItemChanged(ItemChange{*previous, true, false});
    ItemChanged(ItemChange{row, true, true});
}

void DialogModel::SetProgress(int percent) {
    if (percent == m_progress) return;
    m_progress = percent;
    if (m_observer) m_observer->OnProgressChanged(percent);
}

void DialogModel::SetTransfer(const std::optional<TransferFigures>& figures) {
    // Two empty optionals compare equal, so ending the transfer twice announces it once.
    if (figures == m_transfer) return;
    m_transfer = figures;
    if (m_observer) m_observer->OnTransferChanged();
}

void DialogModel::AppendLog(std::string_view text) {
    // The log box may cut the text at its limit; when nothing fits, the observer hears nothing.
    const auto appended = m_log.Append(text);
    if (m_observer && !appended.empty()) m_observer->OnLogAppended(appended);
}

void DialogModel::DeleteFirstLogLines(size_t count) {
    const size_t deleted = m_log.DeleteFirstLines(count);
    // `deleted` counts characters, and zero means the log was left as it was.
    if (m_observer && deleted) m_observer->OnLogFrontDeleted(deleted);
}

void DialogModel::ClearLog() {
    m_log.Clear();
    // Announced even when the log was already empty.
    if (m_observer) m_observer->OnLogCleared();
}

void DialogModel::ControlChanged(int id) {
    if (m_observer) m_observer->OnControlChanged(id);
}

void DialogModel::ItemChanged(const ItemChange& change) {
    if (m_onItemChanged) m_onItemChanged(change);
}

void DialogModel::ListChanged() {
    if (m_observer) m_observer->OnDeviceListChanged();
}

}  // namespace mirelo
