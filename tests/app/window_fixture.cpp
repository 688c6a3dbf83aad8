#include "window_fixture.h"

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>

TFrmMain::PrepareFunction FakeConverter::bindTo(const TFrmMain* window)
{
    return [this, window](const QString& format, const QString& source, const QString& folder,
                          const QString& baseName) -> ConversionBatch::Commit {
        if (work) work(source);
        return [=, this] {
            calls.append({format, source, folder, baseName, window->sg->rowCount()});
            if (during) during();
            return !failing.contains(source);
        };
    };
}

bool dropUriList(QWidget* target, const QByteArray& uriList, Qt::DropActions offered, Qt::KeyboardModifiers keys,
                 Qt::DropAction* action)
{
    QMimeData mime;
    mime.setData(QStringLiteral("text/uri-list"), uriList);
    const QPointF at = QRectF(target->rect()).center();
    QDragEnterEvent enter(at.toPoint(), offered, &mime, Qt::LeftButton, keys);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted()) return false;
    QDragMoveEvent move(at.toPoint(), offered, &mime, Qt::LeftButton, keys);
    QApplication::sendEvent(target, &move);
    QDropEvent drop(at, offered, &mime, Qt::LeftButton, keys);
    QApplication::sendEvent(target, &drop);
    if (action) *action = drop.dropAction();
    // The window converts from the event loop once the drop event has returned.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    return move.isAccepted() && drop.isAccepted();
}

bool dropUrls(QWidget* target, const QList<QUrl>& urls)
{
    QMimeData mime;
    mime.setUrls(urls);
    return dropUriList(target, mime.data(QStringLiteral("text/uri-list")));
}

bool dropFiles(QWidget* target, const QStringList& paths)
{
    QList<QUrl> urls;
    for (const QString& path : paths) urls.append(QUrl::fromLocalFile(path));
    return dropUrls(target, urls);
}

QString cellText(const TFrmMain& window, int row, int column)
{
    const QTableWidgetItem* item = window.sg->item(row, column);
    return item ? item->text() : QString();
}
