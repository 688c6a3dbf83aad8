// Drops files on the main window, as the file manager would, and prints how long the window
// took to convert and log them all, and the process's peak memory.
//
//   parvelin-drop-bench TARGET FILE...     (TARGET as the list shows it: Jpg, Png, Gif...)
//
// Runs on Qt's offscreen platform unless another is asked for. bench/drop.sh times it
// against gm mogrify over the same files.
#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>

#include "app/MainFrm.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s TARGET FILE...\n", argv[0]);
        return 2;
    }
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    TFrmMain window;
    const int index = window.cbConvertTo->findText(QString::fromLocal8Bit(argv[1]));
    if (index < 0) {
        std::fprintf(stderr, "no target %s in the list\n", argv[1]);
        return 2;
    }
    window.cbConvertTo->setCurrentIndex(index);
    window.show();
    QCoreApplication::processEvents();

    QList<QUrl> urls;
    for (int i = 2; i < argc; ++i) urls.append(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[i])));
    QMimeData mime;
    mime.setUrls(urls);
    const QPoint inside = window.rect().center();

    // Qt delivers a drop only to a widget that accepted the drag's entry.
    const auto start = std::chrono::steady_clock::now();
    QDragEnterEvent enter(inside, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &enter);
    QDropEvent drop(inside, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &drop);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%d files  %.3f s  success %s  fail %s  peak %ld KiB\n", argc - 2, seconds,
                qPrintable(window.lblSuccessNum->text()), qPrintable(window.lblFailNum->text()), usage.ru_maxrss);
    return window.lblFailNum->text() == QStringLiteral("0") ? 0 : 1;
}
