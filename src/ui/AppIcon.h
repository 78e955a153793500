#pragma once

#include <QIcon>

namespace mirelo {

// The tool's icon, drawn here: a blue tile with radio waves rising from an upward arrow.
QIcon AppIcon();

}  // namespace mirelo
