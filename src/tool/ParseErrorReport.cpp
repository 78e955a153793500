/*
 * Prints CLI11's message, then walks the arguments and, for each option word, or a first word,
 * that matches no name anywhere in the command tree, says it was not understood and suggests the
 * nearest known name. The names are gathered recursively from every subcommand, with long options
 * written with two dashes and short ones with one, as they are typed.
 */
#include "tool/ParseErrorReport.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <string>
#include <vector>

#include "app/NearestWord.h"

namespace mirelo {

namespace {

// Every option and subcommand name the command line knows, for the nearest one to a
// mistyped word.
void CollectNames(const CLI::App& command, std::vector<std::string>& names) {
    for (const CLI::Option* option : command.get_options()) {
        for (const auto& name : option->get_lnames()) names.push_back("--" + name);
        for (const auto& name : option->get_snames()) names.push_back("-" + name);
    }
    // The filter accepts every subcommand, and the recursion gathers the names of nested ones too.
    for (const CLI::App* sub : command.get_subcommands([](const CLI::App*) { return true; })) {
        names.push_back(sub->get_name());
        CollectNames(*sub, names);
    }
}

}  // namespace

void ReportParseError(const CLI::App& app, const CLI::ParseError& error, int argc, char** argv) {
    std::cerr << error.what() << "\n";
    std::vector<std::string> names;
    CollectNames(app, names);
    const auto subcommands = app.get_subcommands([](const CLI::App*) { return true; });
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // Everything after -- is a plain value.
        if (word == "--") break;
        // A dash followed by a digit, such as -5, is a value, not an option.
        const bool option = word.size() > 1 && word[0] == '-' && !std::isdigit(word[1]);
        // Only the first word can be a subcommand; other plain words are option values.
        if (!option && i != 1) continue;
        // --db=x is compared as --db.
        const std::string key = option ? word.substr(0, word.find('=')) : word;
        if (std::find(names.begin(), names.end(), key) != names.end()) continue;
        if (!option && std::any_of(subcommands.begin(), subcommands.end(),
                                   [&](const CLI::App* sub) { return sub->get_name() == key; })) {
            continue;
        }
        std::cerr << "\"" << key << "\" was not understood";
        if (const auto nearest = NearestWord(key, names)) {
            std::cerr << "; did you mean \"" << *nearest << "\"?";
        }
        std::cerr << "\n";
    }
    std::cerr << "Run with --help for more information.\n";
}

}  // namespace mirelo
