// Writes the program's icon as PNG files for the icon theme, from the same
// drawing the window uses: render_icon DIR SIZE... writes DIR/SIZExSIZE/apps/hopscan.png.
#include "window/logo.h"

#include <QDir>
#include <QGuiApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: render_icon DIR SIZE...\n");
        return 2;
    }
    const QDir root(QString::fromLocal8Bit(argv[1]));
    for (int i = 2; i < argc; ++i) {
        const int size = QByteArray(argv[i]).toInt();
        const QString folder = QStringLiteral("%1x%1/apps").arg(size);
        if (size <= 0 || !root.mkpath(folder) ||
            !DrawIconImage(size).save(root.filePath(folder + QStringLiteral("/hopscan.png")))) {
            std::fprintf(stderr, "render_icon: cannot write size %s\n", argv[i]);
            return 1;
        }
    }
    return 0;
}
