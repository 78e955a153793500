#include "tool/ToolRun.h"

#include <unistd.h>

#include <QApplication>
#include <iostream>

#include "app/ExitStatus.h"
#include "platform/PollEventLoop.h"
#include "platform/QtEventLoop.h"
#include "tool/StopSignals.h"
#include "tool/ToolEnvironment.h"

namespace mirelo {

namespace {

// A timer of the last drain before the tool closes.
constexpr uint32_t kDrainTimerId = 0x0A13;

}  // namespace

ToolRun::ToolRun(Mode mode, const ToolOptions& options, RecordStore* record,
                 std::string recordError)
    : m_mode(mode),
      m_options(options),
      m_recordStore(record),
      m_recordError(std::move(recordError)),
      m_qt(mode == Mode::Window ? std::make_unique<QApplication>(m_qtArgc, m_qtArgv)
                                : std::make_unique<QCoreApplication>(m_qtArgc, m_qtArgv)),
      m_loopOwner(mode == Mode::Window ? std::unique_ptr<EventLoop>(std::make_unique<QtEventLoop>())
                                       : std::make_unique<PollEventLoop>()),
      m_loop(*m_loopOwner),
      m_headlessPrompts(m_loop, std::cerr),
      m_windowPrompts(m_loop),
      m_atServer(
          m_loop,
          mode == Mode::Window ? static_cast<UserPrompts&>(m_windowPrompts) : m_headlessPrompts,
          m_clock, options.at),
      m_printer(std::cout),
      m_terminal(::isatty(STDERR_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1),
      m_bar(std::cout, std::cerr, m_terminal ? TerminalColumns() : 80),
      m_events(std::cout, UtcNow) {}

ToolRun::~ToolRun() = default;

std::optional<int> ToolRun::Start() {
    UserPrompts& prompts =
        m_mode == Mode::Window ? static_cast<UserPrompts&>(m_windowPrompts) : m_headlessPrompts;
    std::string error;
    m_backend = ToolBackend::Create(m_options.backend, m_loop, m_options.sim, m_options.adapter,
                                    prompts, error);
    if (!m_backend) {
        std::cerr << error << "\n";
        return kExitUsage;
    }
    AppServices services{m_loop,  m_backend->Host(), m_aes,          m_backend->Devices(),
                         prompts, m_settings,        m_instanceLock, m_clock};
    // Every mode holds its adapter's lock, and the record names the adapter it got. A batch
    // holds that lock only, so that batches on other adapters, or each on a simulated radio
    // of its own, run beside it.
    // A worker of a batch drives the adapter whose lock its coordinator holds.
    const std::string& named = m_options.adapter;
    if (m_options.parallel.worker) {
        m_adapter = named.empty() ? m_options.backend : named;
    } else {
        std::optional<std::string> adapter;
        if (named.empty()) {
            adapter = m_adapterLock.Acquire(m_options.backend);
        } else if (m_adapterLock.AcquireNamed(named)) {
            adapter = named;
        }
        if (!adapter) {
            std::cerr << m_adapterLock.InUseText(named.empty() ? m_options.backend : named) << "\n";
            return kExitUnavailable;
        }
        m_adapter = *adapter;
    }
    services.singleInstance = m_mode != Mode::Batch;
    // One-off commands leave the settings file as they found it.
    services.keepSettings = m_mode != Mode::Window && m_mode != Mode::Headless;
    services.hardwareCheck = m_backend->Check();
    // The window and --headless serve automation clients; the one-shot runs do not.
    if (m_mode == Mode::Window || m_mode == Mode::Headless) services.automation = &m_atServer;
    m_dlg = std::make_unique<COTAUpdateToolDlg>(services, MIRELO_VERSION_TEXT);
    m_backend->Notify(*m_dlg);
    ChooseObserver();
    if (m_mode != Mode::Window) CatchStopSignals();
    if (!m_dlg->OnInitDialog()) {
        if (!m_instanceLock.Held()) {
            std::cerr << "Another copy is running; its lock is "
                      << m_instanceLock.LockPath(COTAUpdateToolDlg::kInstanceMutexName).string()
                      << "\n";
        }
        m_dlg->Model().SetObserver(nullptr);
        return kExitUnavailable;
    }
    // The window's runs, its automation clients' included, are kept in the record.
    if (m_mode == Mode::Window || m_mode == Mode::Headless) {
        m_record = std::make_unique<ControllerRecord>(
            *m_dlg, m_loop, m_recordStore,
            RecordOrigin{HostName(), m_adapter, MIRELO_VERSION_TEXT, UtcNow}, m_recordError);
    }
    m_backend->Started(*m_dlg);
    return std::nullopt;
}

void ToolRun::ChooseObserver() {
    const bool oneShot = m_mode == Mode::Update || m_mode == Mode::Demo || m_mode == Mode::Batch;
    if ((m_mode == Mode::Batch || m_mode == Mode::Update) && m_options.json) {
        // The status log goes out as the units' unit_log events.
        m_dlg->Model().SetObserver(&m_events);
    } else if (m_mode == Mode::Window) {
        m_window = std::make_unique<MainWindow>(*m_dlg);
        m_windowPrompts.SetOwner(m_window.get());
    } else if (m_mode == Mode::Scan || m_options.verbosity == Verbosity::Quiet) {
        // The status log stays off the list and off a quiet run's output.
    } else if (m_terminal && oneShot) {
        m_dlg->Model().SetObserver(&m_bar);
    } else {
        m_dlg->Model().SetObserver(&m_printer);
    }
}

OneShotOutput ToolRun::Output() {
    OneShotOutput output{std::cerr};
    output.bar = Bar();
    output.verbosity = m_options.verbosity;
    output.stopSignal = &StopSignal();
    return output;
}

int ToolRun::Finish(int status) {
    if (!m_dlg->Ended()) {
        // One more drain, so that the run's last lines are printed before the window closes.
        bool drained = false;
        m_loop.SetTimer(kDrainTimerId, 150, [&drained] { drained = true; });
        m_loop.RunUntil([&drained] { return drained; });
        m_loop.KillTimer(kDrainTimerId);
        m_dlg->OnClose();
    }
    m_dlg->Model().SetObserver(nullptr);
    return status;
}

}  // namespace mirelo
