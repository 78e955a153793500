#pragma once

#include <cstddef>
#include <string_view>

namespace mirelo {

// What a view of the dialog model learns when the model changes. Each call names the smallest
// change, so that a view can update one control, one row or the end of the log box without
// rebuilding the rest. Calls come on the loop thread, after the model has changed.
class DialogModelObserver {
public:
    virtual ~DialogModelObserver() = default;

    // Enabled, visible, text or checked state of control `id` changed.
    virtual void OnControlChanged(int /*id*/) {}
    // The device list's rows or their selection changed.
    virtual void OnDeviceListChanged() {}
    virtual void OnProgressChanged(int /*percent*/) {}
    // The transfer figures began, changed or ended.
    virtual void OnTransferChanged() {}
    // `text` was appended at the end of the log box.
    virtual void OnLogAppended(std::string_view /*text*/) {}
    // The first `characters` characters of the log box were deleted.
    virtual void OnLogFrontDeleted(size_t /*characters*/) {}
    virtual void OnLogCleared() {}
    // The controller asks for the input focus on control `id`, with its whole text selected
    // when `selectAll` is set.
    virtual void OnFocusRequested(int /*id*/, bool /*selectAll*/) {}
};

}  // namespace mirelo
