#pragma once

#include <CLI/CLI.hpp>

namespace mirelo {

// Prints a parse error's message, then for each word of the command line that names no
// option or subcommand, the nearest valid one.
void ReportParseError(const CLI::App& app, const CLI::ParseError& error, int argc, char** argv);

}  // namespace mirelo
