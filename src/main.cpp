#include <CLI/CLI.hpp>
#include <iostream>

#include "imagetool/ImageTool.h"

int main(int argc, char** argv) {
    CLI::App app{"mirelo-ota " MIRELO_VERSION_TEXT
                 ": puts new firmware on Bluetooth Low Energy devices over the air"};
    app.set_version_flag("--version", std::string("mirelo-ota ") + MIRELO_VERSION_TEXT);
    mirelo::ImageTool imageTool(std::cout, std::cerr);
    imageTool.Register(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version end well; every other parse error is a usage error.
        return app.exit(e) == 0 ? 0 : 2;
    }
    if (imageTool.Chosen()) return imageTool.Run();
    std::cout << app.help();
    return 0;
}
