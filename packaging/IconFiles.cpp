// Writes the tool's icon as the PNG files of the icon theme: OUTDIR/<N>x<N>/apps/mirelo-ota.png
// for each size N given. Run by the build; the window draws the same icon at run time.
#include <QDir>
#include <QString>
#include <cstdio>
#include <cstdlib>

#include "ui/AppIcon.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTDIR SIZE...\n", argv[0]);
        return 2;
    }
    const QString outDirectory = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        const QString directory = QStringLiteral("%1/%2x%2/apps").arg(outDirectory).arg(size);
        if (size <= 0 || !QDir().mkpath(directory) ||
            !mirelo::AppIconImage(size).save(directory + "/mirelo-ota.png", "PNG")) {
            std::fprintf(stderr, "cannot write the %s pixel icon in %s\n", argv[i], argv[1]);
            return 1;
        }
    }
    return 0;
}
