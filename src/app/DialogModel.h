#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/DialogModelObserver.h"
#include "app/LogBox.h"
#include "app/TransferFigures.h"
#include "core/OtaNotify.h"

namespace mirelo {

// What a view shows of one control.
struct ControlState {
    bool enabled = true;
    bool visible = true;
    std::string text;
    bool checked = false;
};

// One row of the device list: the two column texts and the entry the row keeps.
struct DeviceRow {
    std::string address;  // column "Address"
    std::string name;     // column "Name"
    DeviceEntry entry;
};

// An item-changed notification of the device list, as the list sends it to its owner.
struct ItemChange {
    size_t row = 0;
    bool stateChanged = false;  // false: the row's text changed
    bool selected = false;      // the row's new state has the selected bit
};

// The main window without a toolkit: every control by its id, the device list, the progress
// bar and the status log box. The controller changes it; a view mirrors it through the
// observer and forwards the operator's input to the controller. Loop thread only.
class DialogModel {
public:
    static constexpr const char* kTitle = "Vornik Mirelo Over-the-Air Upgrader";
    static constexpr const char* kAddressColumn = "Address";
    static constexpr const char* kNameColumn = "Name";
    static constexpr const char* kUpdateText = "Up&date Device";

    // The controls as the window starts: texts, and buttons 1000, 1003, 1004, 1006 and the
    // progress bar disabled.
    DialogModel();

    void SetObserver(DialogModelObserver* observer) { m_observer = observer; }
    // Receives the device list's item-changed notifications (selection and text changes).
    void SetItemChangedHandler(std::function<void(const ItemChange&)> handler) {
        m_onItemChanged = std::move(handler);
    }

    // --- controls ---
    const ControlState& Control(int id) const;
    void Enable(int id, bool enabled);
    void SetText(int id, const std::string& text);
    void SetChecked(int id, bool checked);
    void RequestFocus(int id, bool selectAll);

    // --- device list ---
    const std::vector<DeviceRow>& Rows() const { return m_rows; }
    std::optional<size_t> Selection() const { return m_selection; }
    // Inserts a row at the top (row 0) keeping `entry`.
    void InsertRow(const DeviceEntry& entry);
    // Changes the Name column of `row` and the name of the entry it keeps; the list tells of a
    // text change only when the name is a new one.
    void SetRowName(size_t row, const std::string& name);
    void RemoveRow(size_t row);
    void ClearRows();
    // Selects `row` as the operator's click does: the old selection is cleared first.
    void SelectRow(size_t row);

    // --- progress bar (0 to 100) ---
    int Progress() const { return m_progress; }
    void SetProgress(int percent);
    // The figures of the transfer under way; nothing between transfers.
    const std::optional<TransferFigures>& Transfer() const { return m_transfer; }
    void SetTransfer(const std::optional<TransferFigures>& figures);

    // --- status log box ---
    const CLogBox& Log() const { return m_log; }
    void SetLogLimit(size_t limit) { m_log.SetLimit(limit); }
    void AppendLog(std::string_view text);
    void DeleteFirstLogLines(size_t count);
    void ClearLog();

private:
    void ControlChanged(int id);
    void ItemChanged(const ItemChange& change);
    void ListChanged();

    std::map<int, ControlState> m_controls;
    std::vector<DeviceRow> m_rows;
    std::optional<size_t> m_selection;
    int m_progress = 0;
    std::optional<TransferFigures> m_transfer;
    CLogBox m_log;
    DialogModelObserver* m_observer = nullptr;
    std::function<void(const ItemChange&)> m_onItemChanged;
};

}  // namespace mirelo
