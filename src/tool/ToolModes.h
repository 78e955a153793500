#pragma once

#include "tool/ToolOptions.h"

namespace mirelo {

// One function per way the controller runs; each answers the tool's exit status.

// The window, until it is closed.
int RunWindow(const ToolOptions& options);
// --headless: the status log on stdout, until SIGINT or SIGTERM.
int RunHeadless(const ToolOptions& options);
// update: one device, recorded.
int RunUpdate(const ToolOptions& options);
// scan: the devices heard.
int RunScan(const ToolOptions& options);
// batch: every matching unit, recorded.
int RunBatch(const ToolOptions& options);
// --demo: one simulated device of each method with the sample images.
int RunDemo(const ToolOptions& options);

}  // namespace mirelo
