#include "tool/CommandLine.h"
#include "tool/HistoryCommand.h"
#include "tool/ToolModes.h"

// Reads the command line, then runs the command or the mode it chose.
int main(int argc, char** argv) {
    using mirelo::CommandLine;
    CommandLine line;
    if (const auto status = line.Parse(argc, argv)) return *status;
    switch (line.Chosen()) {
        case CommandLine::Command::Image:
            return line.Images().Run();
        case CommandLine::Command::History:
            return mirelo::RunHistory(line.History());
        case CommandLine::Command::Batch:
            return mirelo::RunBatch(line.Options());
        case CommandLine::Command::Update:
            return mirelo::RunUpdate(line.Options());
        case CommandLine::Command::Scan:
            return mirelo::RunScan(line.Options());
        case CommandLine::Command::Demo:
            return mirelo::RunDemo(line.Options());
        case CommandLine::Command::Headless:
            return mirelo::RunHeadless(line.Options());
        case CommandLine::Command::Window:
            return mirelo::RunWindow(line.Options());
    }
    return 0;
}
