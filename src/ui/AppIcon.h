#pragma once

#include <QIcon>
#include <QImage>

namespace mirelo {

// The tool's icon, drawn here: a blue tile with radio waves rising from an upward arrow.
QIcon AppIcon();

// The icon drawn at `size` × `size` pixels; needs no application object, so the build can
// write the installed icon files with it.
QImage AppIconImage(int size);

}  // namespace mirelo
