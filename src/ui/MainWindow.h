#pragma once

#include <QDialog>
#include <map>

#include "app/DialogModelObserver.h"
#include "ui/DialogUnits.h"

class QMenu;
class QTreeWidget;

namespace mirelo {

class COTAUpdateToolDlg;
class KeyEdit;
class LogBoxView;

// The main window: a fixed-size dialog whose controls mirror the controller's dialog model
// and forward what the operator does to the controller. Each control's object name is its id.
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

protected:
    void closeEvent(QCloseEvent* event) override;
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
    void OnLogAppended(std::string_view text) override;
    void OnLogFrontDeleted(size_t characters) override;
    void OnLogCleared() override;
    void OnFocusRequested(int id, bool selectAll) override;

    COTAUpdateToolDlg& m_dlg;
    DialogUnits m_units;
    std::map<int, QWidget*> m_controls;
    KeyEdit* m_keyBox = nullptr;
    LogBoxView* m_logBox = nullptr;
    QTreeWidget* m_deviceList = nullptr;
    bool m_mirroringList = false;
};

}  // namespace mirelo
