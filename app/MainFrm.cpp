#include "app/MainFrm.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QMessageBox>
#include <QMimeData>
#include <QScreen>
#include <QUrl>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <vector>

#include "about/AboutFrm.h"
#include "about/HomePage.h"
#include "app/XdndCopy.h"
#include "conversion/FilePath.h"
#include "localisation/LangHelper.h"

int NextRow = 1;

namespace {

const char* const kUriList = "text/uri-list";
constexpr qint64 kRepaintIntervalMs = 33;
constexpr int kClientWidth = 311;
constexpr int kClientHeight = 244;

// Room the right edge and the bottom edge keep, whatever the window's size.
constexpr int kRightGap = 2;
constexpr int kDropBoxBottomGap = 23;
constexpr int kBottomRowGap = 6;

// Reads a caption the way the platform's string-to-integer conversion does: blanks in front,
// an optional sign and decimal digits, nothing else; a blank after the digits makes it
// invalid.
bool parseInt32(const QString& text, qint32& value)
{
    qsizetype i = 0;
    while (i < text.size() && text[i] == u' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i == text.size()) return false;
    const qint64 limit = negative ? qint64(1) << 31 : (qint64(1) << 31) - 1;
    qint64 magnitude = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9') return false;
        magnitude = magnitude * 10 + (c - u'0');
        if (magnitude > limit) return false;
    }
    value = static_cast<qint32>(negative ? -magnitude : magnitude);
    return true;
}

void setCell(QTableWidget* grid, int row, int column, const QString& text)
{
    grid->setItem(row, column, new QTableWidgetItem(text));
}

}  // namespace

QStringList DroppedTexts(const QMimeData* mime)
{
    // Read by hand rather than through QMimeData::urls(): a uri-list may hold comment
    // lines, and a web address is logged as the text that was dropped.
    QStringList texts;
    const QList<QByteArray> lines = mime->data(QString::fromLatin1(kUriList)).split('\n');
    for (const QByteArray& line : lines) {
        const QByteArray entry = line.trimmed();
        if (entry.isEmpty() || entry.startsWith('#')) continue;
        const QUrl url = QUrl::fromEncoded(entry);
        if (!url.isLocalFile()) {
            texts.append(QString::fromUtf8(entry));
        } else if (!url.host().isEmpty() && url.host() != QStringLiteral("localhost")) {
            texts.append(url.toLocalFile());  // another machine's file: Qt's //host/path form
        } else {
            // toLocalFile would decode the path as UTF-8 and lose every byte that is not.
            const QByteArray encoded = url.path(QUrl::FullyEncoded).toLatin1();
            texts.append(PathFromNative(QByteArray::fromPercentEncoding(encoded)));
        }
    }
    return texts;
}

TFrmMain::TFrmMain(QWidget* parent)
    : QMainWindow(parent), ShowError([this](const QString& message) {
          QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), message, QMessageBox::Ok, this);
          // The message quotes a counter's caption, which a language file sets: never markup.
          box.setTextFormat(Qt::PlainText);
          box.exec();
      })
{
    setupUi(this);

    // The artwork lives in resources/artwork; the 32 x 32 rendering is the window icon.
    Q_INIT_RESOURCE(parvelin);
    setWindowIcon(QIcon(QStringLiteral(":/icons/parvelin-32.png")));

    QPalette face = palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    setPalette(face);

    for (QHeaderView* header : {sg->horizontalHeader(), sg->verticalHeader()}) {
        header->setSectionResizeMode(QHeaderView::Fixed);
        header->setSectionsMovable(false);
    }

    // The layout gives the whole window's size; the program's sizes are of the client area.
    resize(kClientWidth, kClientHeight + MainMenu1->sizeHint().height());
    centralwidget->installEventFilter(this);

    bindHandlers();
    fitLabels();
    FormCreate();
    ProposeCopyInDrops();
}

void TFrmMain::bindHandlers()
{
    // Every change of the box counts, whether by mouse, key or an accessibility tool's
    // toggle action (which changes the state without a click). Bound only after the layout
    // has loaded the box's ticked state, so loading it runs no handler.
    connect(cbKeepOnTop, &QCheckBox::toggled, this, &TFrmMain::cbKeepOnTopClick);
    connect(btnClearn, &QPushButton::clicked, this, &TFrmMain::btnClearnClick);
    connect(About, &QAction::triggered, this, &TFrmMain::AboutClick);
    connect(Home, &QAction::triggered, this, &TFrmMain::HomeClick);
}

void TFrmMain::FormCreate()
{
    setStayOnTop(true);
    InitLangSelection();
    setAcceptDrops(true);
    const QStringList titles{QStringLiteral("No."), QStringLiteral("Result"), QStringLiteral("Name"),
                             QStringLiteral("Source Path & Save Path")};
    for (int column = 0; column < titles.size(); ++column) setCell(sg, 0, column, titles[column]);
    const int widths[] = {30, 50, 160, 100};
    for (int column = 0; column < 4; ++column) sg->setColumnWidth(column, widths[column]);
}

void TFrmMain::InitLangSelection()
{
    setStayOnTop(true);
    CurrentLanguage = QStringLiteral("English");
    TranslateForm(this, CurrentLanguage);
    fitLabels();
    for (const QString& name : ListLanguages()) {
        auto* item = new QAction(this);
        SetMenuCaption(item, name);
        Language->addAction(item);
        connect(item, &QAction::triggered, this, [this, item] { MyClick(item); });
    }
    // Without items the Language entry is a plain command with nothing to run: an empty
    // popup would open and take the next click for itself.
    if (Language->isEmpty()) Language->menuAction()->setMenu<QMenu*>(nullptr);
}

void TFrmMain::MyClick(QAction* sender)
{
    CurrentLanguage = MenuCaption(sender);
    TranslateForm(this, CurrentLanguage);
    fitLabels();
}

void TFrmMain::FormResize()
{
    const int room = sg->width() - sg->columnWidth(0) - sg->columnWidth(1) - sg->columnWidth(2) - 30;
    // Qt ignores a negative section size; zero is the nearest it takes to "no room".
    sg->setColumnWidth(3, std::max(0, room));
}

void TFrmMain::cbKeepOnTopClick() { setStayOnTop(cbKeepOnTop->isChecked()); }

void TFrmMain::btnClearnClick()
{
    sg->setRowCount(1);
    NextRow = 1;
    for (QLabel* counter : {lblTotalNum, lblSuccessNum, lblFailNum}) {
        counter->setText(QStringLiteral("0"));
        counter->adjustSize();
    }
}

void TFrmMain::HomeClick() { QDesktopServices::openUrl(QUrl(QString::fromLatin1(kHomePageUrl))); }

void TFrmMain::AboutClick()
{
    if (!FrmAbout) return;
    FrmAbout->show();
    FrmAbout->raise();
    FrmAbout->activateWindow();
}

void TFrmMain::setStayOnTop(bool on)
{
    Qt::WindowFlags flags = windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, on);
    QWindow* handle = windowHandle();
    if (!handle) {
        setWindowFlags(flags);
        return;
    }
    // setWindowFlags would hide the window and build a new native one. The platform window
    // takes the new flags in place (on X11 as _NET_WM_STATE_ABOVE), so it keeps its place,
    // size, visibility and drop registration; the widget is only told what changed.
    overrideWindowFlags(flags);
    handle->setFlags(flags);
}

void TFrmMain::fitLabels()
{
    for (QLabel* label : {lblConvertTo, lblTotal, lblTotalNum, lblSuccess, lblSuccessNum, lblFail, lblFailNum})
        label->adjustSize();
}

bool TFrmMain::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == centralwidget && event->type() == QEvent::Resize) {
        placeAnchoredControls();
        FormResize();
    }
    return QMainWindow::eventFilter(watched, event);
}

void TFrmMain::placeAnchoredControls()
{
    const QSize client = centralwidget->size();
    btnClearn->move(client.width() - kRightGap - btnClearn->width(), btnClearn->y());
    gbDropBox->resize(client.width() - kRightGap - gbDropBox->x(),
                      client.height() - kDropBoxBottomGap - gbDropBox->y());
    // The grid fills the group box below its title.
    sg->resize(gbDropBox->width() - 2 * sg->x(), gbDropBox->height() - sg->y() - 2);
    for (QLabel* label : {lblTotal, lblTotalNum, lblSuccess, lblSuccessNum, lblFail, lblFailNum})
        label->move(label->x(), client.height() - kBottomRowGap - label->height());
}

void TFrmMain::showEvent(QShowEvent* event)
{
    if (!centred_) {
        centred_ = true;
        if (const QScreen* display = screen()) move(display->availableGeometry().center() - rect().center());
    }
    QMainWindow::showEvent(event);
}

void TFrmMain::closeEvent(QCloseEvent* event)
{
    QMainWindow::closeEvent(event);
    // An open About window must not keep the program running.
    if (event->isAccepted() && FrmAbout) FrmAbout->close();
}

// Every drop is a copy, whatever the source proposes: a file manager that is told its files
// were moved may delete them.
void TFrmMain::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData()->hasFormat(QString::fromLatin1(kUriList))) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }
}

void TFrmMain::dragMoveEvent(QDragMoveEvent* event)
{
    if (event->mimeData()->hasFormat(QString::fromLatin1(kUriList))) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }
}

void TFrmMain::dropEvent(QDropEvent* event)
{
    if (!event->mimeData()->hasFormat(QString::fromLatin1(kUriList))) return;
    event->setDropAction(Qt::CopyAction);
    event->accept();
    // The file manager hears that the drop is done when this returns: the files are converted
    // from the event loop afterwards, not while it waits.
    const QStringList paths = DroppedTexts(event->mimeData());
    if (!paths.isEmpty())
        QMetaObject::invokeMethod(
            this, [this, paths] { DroFileProc(paths); }, Qt::QueuedConnection);
}

void TFrmMain::DroFileProc(const QStringList& paths)
{
    pendingDrops_.append(paths);
    // A drop that arrives while the window repaints during another one waits for it.
    if (dropping_) return;
    dropping_ = true;
    while (!pendingDrops_.isEmpty()) convertDrop(pendingDrops_.takeFirst());
    dropping_ = false;
}

void TFrmMain::convertDrop(const QStringList& paths)
{
    sg->setRowCount(sg->rowCount() + int(paths.size()));
    // No input reaches the list during a drop, so one reading serves every file.
    DropPlan plan = PlanDrop(cbConvertTo->currentText(), paths, Prepare);
    const std::vector<DroppedFile>& files = plan.files;
    ConversionBatch batch(std::move(plan.items), BatchLimits);

    // Show progress some 30 times a second: repainting the grid after every small file costs
    // a good part of converting it (bench/NOTES.md). Clicks and keys wait until the drop is done.
    QElapsedTimer sinceRepaint;
    sinceRepaint.start();
    const auto repaintDue = [&] {
        return std::chrono::milliseconds(std::max<qint64>(1, kRepaintIntervalMs - sinceRepaint.elapsed()));
    };
    const auto repaint = [&] {
        sg->scrollTo(sg->currentIndex());
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        sinceRepaint.restart();
    };
    const auto finish = [&] {
        // Work done ahead of a stop is dropped unwritten; what still runs finishes on its worker
        // and is dropped there: the window takes input again at once.
        batch.stop();
        sg->scrollTo(sg->currentIndex());
    };

    for (std::size_t i = 0; i < files.size(); ++i) {
        const DroppedFile& file = files[i];
        const int row = NextRow;
        setCell(sg, row, 0, QString::number(row));
        setCell(sg, row, 2, DisplayPath(file.name));
        setCell(sg, row, 3, DisplayPath(file.folder));
        NextRow = row + 1;
        selectRow(row);
        if (!incrementCounter(lblTotalNum)) return finish();

        while (!batch.waitFor(i, repaintDue())) repaint();
        const bool converted = batch.commit(i);
        setCell(sg, row, 1, converted ? QStringLiteral("success") : QStringLiteral("fail"));
        if (!incrementCounter(converted ? lblSuccessNum : lblFailNum)) return finish();

        if (sinceRepaint.elapsed() >= kRepaintIntervalMs) repaint();
    }
    finish();
}

void TFrmMain::selectRow(int row)
{
    // An explicit command: setCurrentCell would follow the keys held, adding to the selection
    // while Ctrl or Shift is down. The row is scrolled into view when the window repaints, not
    // here: every scroll of the grid asks the X server where the pointer is (Qt's hover
    // tracking), a round trip that waits out any other client's grab of the server.
    const QModelIndex index = sg->model()->index(row, 0);
    const bool autoScroll = sg->hasAutoScroll();
    sg->setAutoScroll(false);
    sg->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    sg->setAutoScroll(autoScroll);
}

bool TFrmMain::incrementCounter(QLabel* counter)
{
    qint32 value = 0;
    if (!parseInt32(counter->text(), value)) {
        // The box waits for the user: the row just logged is in view behind it.
        sg->scrollTo(sg->currentIndex());
        ShowError(QStringLiteral("''%1'' is not a valid integer value.").arg(counter->text()));
        return false;
    }
    // 32-bit arithmetic: one past the largest value wraps to the smallest.
    const auto next = static_cast<qint32>(static_cast<quint32>(value) + 1u);
    counter->setText(QString::number(next));
    counter->adjustSize();
    return true;
}
