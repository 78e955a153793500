#pragma once

#include <QCoreApplication>
#include <memory>
#include <optional>
#include <string>

#include "app/LogTextPrinter.h"
#include "app/OTAUpdateToolDlg.h"
#include "app/OneShotUpdate.h"
#include "app/TerminalProgress.h"
#include "automation/AtServer.h"
#include "batch/BatchEvents.h"
#include "batch/ControllerRecord.h"
#include "platform/AdapterLock.h"
#include "platform/DlopenAesLibrary.h"
#include "platform/FileInstanceLock.h"
#include "platform/HeadlessPrompts.h"
#include "platform/QtSettingsStore.h"
#include "platform/SystemWallClock.h"
#include "tool/ToolBackend.h"
#include "tool/ToolOptions.h"
#include "ui/MainWindow.h"
#include "ui/QtPrompts.h"

namespace mirelo {

// The controller of one run of the tool on its backend, with what it needs and where its
// status log goes: in the window, or without one with the status log on stdout and message
// boxes and questions on stderr. A mode makes one, starts it, runs its part, and finishes it.
class ToolRun {
public:
    enum class Mode { Window, Headless, Update, Demo, Scan, Batch };

    // `record` is where the window's and --headless's runs are kept (none: unrecorded, for the
    // reason `recordError`).
    ToolRun(Mode mode, const ToolOptions& options, RecordStore* record = nullptr,
            std::string recordError = {});
    ~ToolRun();
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;

    // Makes the backend and starts the controller; an exit status when either fails.
    std::optional<int> Start();
    // Lets the run's last lines out, closes the controller and answers `status`.
    int Finish(int status);

    EventLoop& Loop() { return m_loop; }
    COTAUpdateToolDlg& Dlg() { return *m_dlg; }
    MainWindow& Window() { return *m_window; }
    // The JSON lines of --json; nullptr without it.
    BatchEvents* Events() { return m_options.json ? &m_events : nullptr; }
    // The progress bar on a terminal, unless the output is JSON lines.
    TerminalProgress* Bar() { return m_terminal && !m_options.json ? &m_bar : nullptr; }
    // Where a one-shot upgrade reports.
    OneShotOutput Output();
    // The adapter whose lock the run holds, as the record names it; empty before the start.
    const std::string& Adapter() const { return m_adapter; }

private:
    void ChooseObserver();

    const Mode m_mode;
    const ToolOptions& m_options;
    RecordStore* m_recordStore;
    std::string m_recordError;

    int m_qtArgc = 1;
    char m_qtName[11] = "mirelo-ota";
    char* m_qtArgv[2] = {m_qtName, nullptr};
    // A QApplication is the QCoreApplication of the window.
    std::unique_ptr<QCoreApplication> m_qt;
    // The window runs on Qt's loop. Without one nothing needs Qt's loop (the AT server and the
    // BlueZ backend post from threads of their own), and a plain poll loop wakes once for each
    // answer of the link where Qt's wakes two or three times.
    std::unique_ptr<EventLoop> m_loopOwner;
    EventLoop& m_loop;
    HeadlessPrompts m_headlessPrompts;
    QtPrompts m_windowPrompts;
    std::unique_ptr<ToolBackend> m_backend;
    DlopenAesLibrary m_aes;
    QtSettingsStore m_settings;
    FileInstanceLock m_instanceLock;
    AdapterLock m_adapterLock;
    std::string m_adapter;
    SystemWallClock m_clock;
    CAtServer m_atServer;
    std::unique_ptr<COTAUpdateToolDlg> m_dlg;

    LogTextPrinter m_printer;
    // On a terminal the status log and the progress bar share it.
    const bool m_terminal;
    TerminalProgress m_bar;
    BatchEvents m_events;
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<ControllerRecord> m_record;
};

}  // namespace mirelo
