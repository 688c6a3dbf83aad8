// What the main window tests share: a stand-in for the conversion and synthetic drops.
#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>

#include "app/MainFrm.h"

// Records every conversion it is asked for; succeeds unless the source is listed in failing.
struct FakeConverter {
    struct Call {
        QString format, source, folder, baseName;
        int rowCountSeen;
    };
    QList<Call> calls;
    QSet<QString> failing;
    // Runs inside the conversion, e.g. to deliver another drop meanwhile.
    std::function<void()> during;

    TFrmMain::ConvertFunction bindTo(const TFrmMain* window);
};

// Sends a drag enter and a drop carrying these URLs to target, as a file manager would.
// Returns whether both were accepted.
bool dropUrls(QWidget* target, const QList<QUrl>& urls);
bool dropFiles(QWidget* target, const QStringList& paths);

// The text of one grid cell; empty when the cell was never written.
QString cellText(const TFrmMain& window, int row, int column);
