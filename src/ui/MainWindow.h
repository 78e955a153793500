#pragma once

#include <QDialog>
#include <map>
#include <vector>

#include "app/DialogModelObserver.h"
#include "ui/DialogUnits.h"

class QLabel;
class QMenu;
class QTreeWidget;

namespace mirelo {

class COTAUpdateToolDlg;
class KeyEdit;
class LogBoxView;

// The main window: a dialog whose controls mirror the controller's dialog model and forward
// what the operator does to the controller. Each control's object name is its id. At its
// default size every control sits where the layout puts it; a larger window gives the extra
// height to the device list and the status log, and the extra width to the controls that
// reach the right edge.
// Enter and Escape never press a button or close the window; closing goes to the controller,
// which may ask first; F1 opens the About box.
class MainWindow : public QDialog, private DialogModelObserver {
public:
    explicit MainWindow(COTAUpdateToolDlg& dlg);
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // The dialog units the controls are placed in.
    const DialogUnits& Units() const { return m_units; }
    // The control with `id`, or nullptr.
    QWidget* Control(int id) const;
    // The log box's context menu, its items checked as the controller says; the caller owns it.
    QMenu* CreateLogMenu();
    // The line under the progress bar with the transfer's bytes, rate and time left.
    QLabel* TransferLine() const { return m_transferLine; }

    // Object name of the transfer line.
    static constexpr const char* kTransferLineName = "transferFigures";

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void reject() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static QFont ControlFont();
    static QFont LayoutFont();
    void BuildControls();
    void ConnectInput();
    void MirrorModel();

    void OnControlChanged(int id) override;
    void OnDeviceListChanged() override;
    void OnProgressChanged(int percent) override;
    void OnTransferChanged() override;
    void OnLogAppended(std::string_view text) override;
    void OnLogFrontDeleted(size_t characters) override;
    void OnLogCleared() override;
    void OnFocusRequested(int id, bool selectAll) override;

    // How a widget follows a resize: its width grows with the extra width or its left edge
    // moves by it; vertically it lies above the device list, is the list, lies between the
    // list and the log, is the log, or lies below the log.
    enum class Across { Fixed, Grow, Move };
    enum class Band { Top, List, Middle, Log, Bottom };
    struct Anchor {
        QWidget* widget;
        QRect base;  // where the layout puts it at the default size
        Across across;
        Band band;
    };
    // Places `widget` at its default rectangle in dialog units and remembers how it follows a
    // resize.
    void Anchored(QWidget* widget, QRect base, Across across, Band band);

    COTAUpdateToolDlg& m_dlg;
    DialogUnits m_units;
    QSize m_defaultSize;
    std::vector<Anchor> m_anchors;
    QLabel* m_transferLine = nullptr;
    std::map<int, QWidget*> m_controls;
    KeyEdit* m_keyBox = nullptr;
    LogBoxView* m_logBox = nullptr;
    QTreeWidget* m_deviceList = nullptr;
    bool m_mirroringList = false;
};

}  // namespace mirelo
