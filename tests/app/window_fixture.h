// What the main window tests share: a stand-in for the conversion and synthetic drops.
#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>

#include "app/MainFrm.h"

// Records every conversion the window commits, in the order it commits them; succeeds unless
// the source is listed in failing.
struct FakeConverter {
    struct Call {
        QString format, source, folder, baseName;
        int rowCountSeen;
    };
    QList<Call> calls;
    QSet<QString> failing;
    // Runs inside the commit, on the window's thread, e.g. to deliver another drop meanwhile.
    std::function<void()> during;
    // Runs as the work of a file, on a worker thread.
    std::function<void(const QString& source)> work;

    TFrmMain::PrepareFunction bindTo(const TFrmMain* window);
};

// Sends a drag enter, a drag move and a drop carrying these URLs to target, as a file manager
// would, then lets the window take the drop up (the batch runs after the drop event returns).
// Returns whether all three were accepted.
bool dropUrls(QWidget* target, const QList<QUrl>& urls);
bool dropFiles(QWidget* target, const QStringList& paths);

// The same for a uri-list as given, with the actions the source offers and the keys held;
// action receives the action of the drop event as the window left it.
bool dropUriList(QWidget* target, const QByteArray& uriList, Qt::DropActions offered = Qt::CopyAction,
                 Qt::KeyboardModifiers keys = Qt::NoModifier, Qt::DropAction* action = nullptr);

// The text of one grid cell; empty when the cell was never written.
QString cellText(const TFrmMain& window, int row, int column);
