#include "about/AboutFrm.h"

#include <QDesktopServices>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QIcon>
#include <QMouseEvent>
#include <QScreen>
#include <QShowEvent>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <utility>

#include "about/HomePage.h"
#include "localisation/LangHelper.h"

// Outside any namespace, as Q_INIT_RESOURCE requires. The resources live in a static
// library, whose registration object the linker would otherwise drop.
static void initAboutResources() { Q_INIT_RESOURCE(about); }

TFrmAbout::TFrmAbout(QWidget* owner, std::function<QString()> currentLanguage)
    // A dialog-type window of its owner stays above it and gets no taskbar entry; the
    // title bar offers closing only.
    : QWidget(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      currentLanguage_(std::move(currentLanguage))
{
    initAboutResources();
    setupUi(this);
    setFixedSize(354, 238);
    setWindowIcon(QIcon(QStringLiteral(":/about/parvelin-32.png")));
    // Closing only hides it; only the main window decides when the program ends.
    setAttribute(Qt::WA_QuitOnClose, false);

    QPalette face = palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    setPalette(face);
    lblSoftName->setForegroundRole(QPalette::Highlight);

    imgLogo->installEventFilter(this);
    fitLabels();
}

void TFrmAbout::FormShow()
{
    if (!currentLanguage_) {
        fitLabels();
        return;
    }
    const QString language = currentLanguage_();
    TranslateForm(this, language);
    // The program's name is the main window's title in that language, when it has one.
    QString caption;
    ReadTranslation(language, QStringLiteral("FrmMain.Caption"), caption);
    if (!caption.isEmpty()) lblSoftName->setText(caption);
    fitLabels();
}

void TFrmAbout::imgLogoClick() { QDesktopServices::openUrl(QUrl(QString::fromLatin1(kHomePageUrl))); }

void TFrmAbout::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A spontaneous show is the window system restoring it (from minimised, say): the
    // window was never hidden, so there is nothing to translate again.
    if (event->spontaneous() || open_) return;
    open_ = true;
    if (!placed_) {
        // Only the first time: afterwards it comes back where the user left it.
        centreOnScreen();
        placed_ = true;
    }
    FormShow();
}

void TFrmAbout::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous()) open_ = false;
}

bool TFrmAbout::eventFilter(QObject* watched, QEvent* event)
{
    // A click is a left press and release on the logo; the logo's columns cut off by the
    // window's edge are no part of it.
    if (watched == imgLogo) {
        if (event->type() == QEvent::MouseButtonPress) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton)
                logoPressed_ = imgLogo->visibleRegion().contains(mouse->position().toPoint());
        } else if (event->type() == QEvent::MouseButtonRelease) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton) {
                const bool click = logoPressed_ && imgLogo->visibleRegion().contains(mouse->position().toPoint());
                logoPressed_ = false;
                if (click) imgLogoClick();
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TFrmAbout::fitLabels()
{
    // Each label keeps its place and grows to the right with its text; whatever passes
    // the window's edge is cut there.
    for (QLabel* label : {lblSoftName, lblVersion, lblLastUpdated}) label->adjustSize();
    // Except the licence line, which in most fonts is already too long for one line at
    // this size: it breaks between words before the right margin (as wide as the left
    // one) and grows downwards instead.
    const int room = width() - 2 * lblLicense->x();
    const QFontMetricsF metrics(lblLicense->font());
    const int natural = int(std::ceil(metrics.horizontalAdvance(lblLicense->text()))) + 2 * lblLicense->margin();
    const int wide = std::min(natural, room);
    lblLicense->resize(wide, lblLicense->heightForWidth(wide));
}

void TFrmAbout::centreOnScreen()
{
    QScreen* where = screen();
    if (!where) where = QGuiApplication::primaryScreen();
    if (!where) return;
    QRect frame = frameGeometry();
    frame.moveCenter(where->availableGeometry().center());
    move(frame.topLeft());
}
