#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "imagetool/ImageTool.h"
#include "tool/HistoryCommand.h"
#include "tool/ToolOptions.h"

namespace mirelo {

// The tool's command line: its options and subcommands, and which one a parse chose.
class CommandLine {
public:
    enum class Command { Image, History, Batch, Update, Scan, Demo, Headless, Window };

    CommandLine();
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // Reads the command line; an exit status when it ends the tool here: help, the version,
    // or a mistake, which it prints.
    std::optional<int> Parse(int argc, char** argv);

    Command Chosen() const;
    const ToolOptions& Options() const { return m_options; }
    const HistoryOptions& History() const { return m_history; }
    ImageTool& Images() { return m_imageTool; }

private:
    // The selection forms of `batch` as the command line gives them.
    struct BatchSelectionText {
        std::string devicesFile;
        std::optional<std::string> namePrefix;
        std::optional<std::string> nameRegex;
        std::optional<std::string> addressPrefix;
        bool all = false;
        std::string method;
    };

    void AddUpdate();
    void AddScan();
    void AddBatch();
    // The options of a batch of several units at once.
    void AddParallelOptions();
    void AddHistory();
    // The options every command that runs the controller takes for its radio.
    void AddBackendOptions(CLI::App& command);
    // The first option given that only the simulated radio takes; nullptr when none was.
    const char* SimOnlyOption() const;
    // Turns the selection forms into the batch's selection; false with `error` set.
    bool MakeSelection(std::string& error);
    // Checks the options of several units at once; false with `error` set.
    bool CheckParallel(std::string& error) const;

    CLI::App m_app;
    ImageTool m_imageTool;
    ToolOptions m_options;
    HistoryOptions m_history;
    BatchSelectionText m_selection;
    bool m_headless = false;
    bool m_demo = false;
    bool m_quiet = false;
    bool m_verbose = false;
    CLI::App* m_update = nullptr;
    CLI::App* m_scan = nullptr;
    CLI::App* m_batch = nullptr;
    CLI::App* m_historyCommand = nullptr;
};

}  // namespace mirelo
