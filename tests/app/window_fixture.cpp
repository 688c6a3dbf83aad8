#include "window_fixture.h"

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>

TFrmMain::ConvertFunction FakeConverter::bindTo(const TFrmMain* window)
{
    return [this, window](const QString& format, const QString& source, const QString& folder,
                          const QString& baseName) {
        calls.append({format, source, folder, baseName, window->sg->rowCount()});
        if (during)
            during();
        return !failing.contains(source);
    };
}

bool dropUrls(QWidget* target, const QList<QUrl>& urls)
{
    QMimeData mime;
    mime.setUrls(urls);
    const QPointF at = QRectF(target->rect()).center();
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

bool dropFiles(QWidget* target, const QStringList& paths)
{
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls.append(QUrl::fromLocalFile(path));
    return dropUrls(target, urls);
}

QString cellText(const TFrmMain& window, int row, int column)
{
    const QTableWidgetItem* item = window.sg->item(row, column);
    return item ? item->text() : QString();
}
