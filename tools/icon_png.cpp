// Writes Kadrillo's application icon as PNG files for the hicolor icon theme, drawn by the same
// code as the window's icon, so that the menu, the file manager and the window show one picture.
//
// Usage: kadrillo_icon_png DIR SIZE...
// writes DIR/SIZExSIZE/apps/kadrillo.png for each SIZE. Needs no display.

#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QString>
#include <cstdio>
#include <cstdlib>

#include "app/toolbar_icons.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kadrillo_icon_png DIR SIZE...\n");
        return 64;
    }
    // Drawing needs a QGuiApplication; the offscreen platform needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);
    const QString dir = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size < 16 || size > 1024) {
            std::fprintf(stderr, "kadrillo_icon_png: %s is not a size from 16 to 1024\n", argv[i]);
            return 64;
        }
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(dir).arg(size);
        const QString file = folder + QStringLiteral("/kadrillo.png");
        const QPixmap icon =
            kadrillo::app::RenderToolIcon(kadrillo::app::ToolIcon::Application, size);
        if (!QDir().mkpath(folder) || !icon.save(file, "PNG")) {
            std::fprintf(stderr, "kadrillo_icon_png: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
