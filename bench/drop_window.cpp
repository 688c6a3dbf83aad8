// Drops files on the main window, as the file manager would, and prints how long the window
// took to convert and log them all, and the process's peak memory.
//
//   parvelin-drop-bench TARGET FILE...     (TARGET as the list shows it: Jpg, Png, Gif...)
//
// Runs on Qt's offscreen platform unless another is asked for. bench/drop.sh times it
// against gm mogrify over the same files. The files are worked on by as many threads as the
// process may use cores (taskset limits them); the second line gives the work of all files
// (read, decode, encode; summed over the worker threads) against the commits (the writes, on
// the window's thread, in drop order), which bound how far more cores could take a drop.
#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include <atomic>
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
    // To see how a drop scales and what the memory budget holds back: PARVELIN_DROP_WORKERS
    // and PARVELIN_DROP_BUDGET_MIB replace the window's own limits.
    if (const char* workers = std::getenv("PARVELIN_DROP_WORKERS"))
        window.BatchLimits.workers = unsigned(std::atoi(workers));
    if (const char* budget = std::getenv("PARVELIN_DROP_BUDGET_MIB"))
        window.BatchLimits.budget = std::uint64_t(std::atoll(budget)) << 20;
    using Clock = std::chrono::steady_clock;
    std::atomic<std::int64_t> workNs{0};
    std::int64_t commitNs = 0;
    window.Prepare = [&, prepare = window.Prepare](const QString& format, const QString& source, const QString& folder,
                                                   const QString& baseName) -> ConversionBatch::Commit {
        const auto start = Clock::now();
        auto commit = prepare(format, source, folder, baseName);
        workNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        return [&commitNs, commit] {
            const auto begin = Clock::now();
            const bool written = commit();
            commitNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count();
            return written;
        };
    };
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
    // The window converts once the drop event has returned, from the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%d files  %.3f s  success %s  fail %s  peak %ld KiB\n", argc - 2, seconds,
                qPrintable(window.lblSuccessNum->text()), qPrintable(window.lblFailNum->text()), usage.ru_maxrss);
    std::printf("workers %u  work %.3f s (summed over files)  commit %.3f s\n", window.BatchLimits.workers,
                double(workNs.load()) / 1e9, double(commitNs) / 1e9);
    return window.lblFailNum->text() == QStringLiteral("0") ? 0 : 1;
}
