// The About window: its texts and how a language file changes them as it is shown, its
// fixed frame, where it appears, and the logo that opens the home page.
#include <QAbstractButton>
#include <QAccessible>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QUrl>

#include <memory>

#include "about/AboutFrm.h"
#include "about/HomePage.h"
#include "localisation/LangHelper.h"

namespace {

// Keys and values of a language file's section, in file order.
using Translations = QList<QPair<QString, QString>>;

// A language file beside the test executable, where the window looks for them, under a
// name no other run uses; removed again when it goes out of scope.
class LanguageFile {
public:
    explicit LanguageFile(const Translations& translations)
    {
        static int count = 0;
        name_ = QStringLiteral("about-test-%1-%2").arg(QCoreApplication::applicationPid()).arg(++count);
        QByteArray text = "[Translations]\r\n";
        for (const auto& [key, value] : translations) text += key.toUtf8() + '=' + value.toUtf8() + "\r\n";
        QFile file(path());
        if (file.open(QIODevice::WriteOnly)) file.write(text);
    }
    ~LanguageFile() { QFile::remove(path()); }
    LanguageFile(const LanguageFile&) = delete;
    LanguageFile& operator=(const LanguageFile&) = delete;

    const QString& name() const { return name_; }
    bool written() const { return QFile::exists(path()); }

private:
    QString path() const { return QCoreApplication::applicationDirPath() + u'/' + name_ + QStringLiteral(".ini"); }
    QString name_;
};

// Takes the URLs QDesktopServices is asked to open instead of a browser.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.append(url); }
};

const QString kLicence = QStringLiteral("Free software under the GNU General Public License, version 3 or later");

}  // namespace

class AboutFrmTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QWidget> owner;
    TFrmAbout* about = nullptr;
    QString language;
    int languageAsked = 0;

    QString textOf(const QString& name) const
    {
        if (name.isEmpty()) return about->windowTitle();
        const auto* label = about->findChild<QLabel*>(name);
        return label ? label->text() : QStringLiteral("<no label %1>").arg(name);
    }

    // The logo file, and what the window shows of it: the part inside the window.
    static QImage logoPicture()
    {
        return QImage(QStringLiteral(":/about/logo.png")).convertToFormat(QImage::Format_RGB32);
    }
    QImage shownLogo() const { return about->imgLogo->grab().toImage().convertToFormat(QImage::Format_RGB32); }

    // Shows the window and waits until the window system has it.
    bool showAbout()
    {
        about->show();
        return QTest::qWaitForWindowExposed(about);
    }

private slots:
    void init()
    {
        owner = std::make_unique<QWidget>();
        owner->resize(300, 200);
        language = QStringLiteral("English");
        languageAsked = 0;
        about = new TFrmAbout(owner.get(), [this] {
            ++languageAsked;
            return language;
        });
    }

    void cleanup()
    {
        owner.reset();
        about = nullptr;
    }

    void textsAtStart_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("text");
        QTest::newRow("title") << QString() << QStringLiteral("Version Information");
        QTest::newRow("name") << QStringLiteral("lblSoftName") << QStringLiteral("Parvelin");
        QTest::newRow("version") << QStringLiteral("lblVersion") << QStringLiteral("Version: 1.0");
        QTest::newRow("date") << QStringLiteral("lblLastUpdated") << QStringLiteral("Last Updated: 19/06/2013");
        QTest::newRow("licence") << QStringLiteral("lblLicense") << kLicence;
    }

    // As built, and as shown in English when the program folder has no English file.
    void textsAtStart()
    {
        QFETCH(QString, control);
        QFETCH(QString, text);
        QCOMPARE(textOf(control), text);
        QVERIFY2(!QFile::exists(QCoreApplication::applicationDirPath() + QStringLiteral("/English.ini")),
                 "this test's folder must hold no English.ini");
        QVERIFY(showAbout());
        QCOMPARE(languageAsked, 1);
        QCOMPARE(textOf(control), text);
    }

    void softNameFollowsTheMainCaption_data()
    {
        QTest::addColumn<Translations>("translations");
        QTest::addColumn<QString>("shown");
        const QPair<QString, QString> own{QStringLiteral("lblSoftName.Caption"), QStringLiteral("Own name")};
        QTest::newRow("main caption wins")
            << Translations{{QStringLiteral("FrmMain.Caption"), QStringLiteral("Main name")}, own}
            << QStringLiteral("Main name");
        QTest::newRow("main caption before the label's own")
            << Translations{own, {QStringLiteral("FrmMain.Caption"), QStringLiteral("Main name")}}
            << QStringLiteral("Main name");
        QTest::newRow("main caption absent") << Translations{own} << QStringLiteral("Own name");
        QTest::newRow("main caption empty")
            << Translations{{QStringLiteral("FrmMain.Caption"), QString()}, own} << QStringLiteral("Own name");
        QTest::newRow("main caption only")
            << Translations{{QStringLiteral("FrmMain.Caption"), QStringLiteral("Main name")}}
            << QStringLiteral("Main name");
        QTest::newRow("neither") << Translations{{QStringLiteral("lblVersion.Caption"), QStringLiteral("v")}}
                                 << QStringLiteral("Parvelin");
    }

    void softNameFollowsTheMainCaption()
    {
        QFETCH(Translations, translations);
        QFETCH(QString, shown);
        const LanguageFile file(translations);
        QVERIFY(file.written());
        language = file.name();
        QVERIFY(showAbout());
        QCOMPARE(about->lblSoftName->text(), shown);
    }

    void translatesEveryText_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("key");
        QTest::newRow("title") << QString() << QStringLiteral("FrmAbout.Caption");
        QTest::newRow("version") << QStringLiteral("lblVersion") << QStringLiteral("lblVersion.Caption");
        QTest::newRow("date") << QStringLiteral("lblLastUpdated") << QStringLiteral("lblLastUpdated.Caption");
        QTest::newRow("licence") << QStringLiteral("lblLicense") << QStringLiteral("lblLicense.Caption");
    }

    void translatesEveryText()
    {
        QFETCH(QString, control);
        QFETCH(QString, key);
        const QString text = QStringLiteral("Übersetzt: ") + key;
        const LanguageFile file({{key, text}});
        language = file.name();
        QVERIFY(showAbout());
        QCOMPARE(textOf(control), text);
    }

    void languageSwitchedWhileOpenWaitsForTheNextShow()
    {
        const LanguageFile first({{QStringLiteral("lblVersion.Caption"), QStringLiteral("First")}});
        const LanguageFile second({{QStringLiteral("lblVersion.Caption"), QStringLiteral("Second")}});
        language = first.name();
        QVERIFY(showAbout());
        QCOMPARE(about->lblVersion->text(), QStringLiteral("First"));

        language = second.name();
        about->show();
        QCoreApplication::processEvents();
        QCOMPARE(about->lblVersion->text(), QStringLiteral("First"));

        about->hide();
        QCOMPARE(about->lblVersion->text(), QStringLiteral("First"));
        QVERIFY(showAbout());
        QCOMPARE(about->lblVersion->text(), QStringLiteral("Second"));
        QCOMPARE(languageAsked, 2);
    }

    // The main window translates itself when the user picks a language; the About window
    // it owns must wait for its next showing all the same.
    void ownerTranslatedWhileOpenLeavesItAlone()
    {
        const LanguageFile first({{QStringLiteral("lblVersion.Caption"), QStringLiteral("First")}});
        const LanguageFile second({{QStringLiteral("lblVersion.Caption"), QStringLiteral("Second")}});
        language = first.name();
        QVERIFY(showAbout());
        language = second.name();
        TranslateForm(owner.get(), second.name());
        QCOMPARE(about->lblVersion->text(), QStringLiteral("First"));
        about->hide();
        QVERIFY(showAbout());
        QCOMPARE(about->lblVersion->text(), QStringLiteral("Second"));
    }

    void showingAVisibleWindowAgainDoesNothing()
    {
        QVERIFY(showAbout());
        about->show();
        about->setVisible(true);
        QCoreApplication::processEvents();
        QCOMPARE(languageAsked, 1);
        int windows = 0;
        for (QWidget* widget : QApplication::topLevelWidgets())
            windows += widget->objectName() == QStringLiteral("FrmAbout") && widget->isVisible();
        QCOMPARE(windows, 1);
    }

    void keyTheNewLanguageLacksKeepsThePreviousText()
    {
        const LanguageFile full({{QStringLiteral("lblVersion.Caption"), QStringLiteral("Full version")},
                                 {QStringLiteral("lblLicense.Caption"), QStringLiteral("Full licence")}});
        const LanguageFile partial({{QStringLiteral("lblLicense.Caption"), QStringLiteral("Partial licence")}});
        language = full.name();
        QVERIFY(showAbout());
        about->hide();
        language = partial.name();
        QVERIFY(showAbout());
        QCOMPARE(about->lblVersion->text(), QStringLiteral("Full version"));
        QCOMPARE(about->lblLicense->text(), QStringLiteral("Partial licence"));
        QCOMPARE(about->lblLastUpdated->text(), QStringLiteral("Last Updated: 19/06/2013"));
    }

    void labelsFitTheirText_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("lines");
        QTest::addColumn<bool>("cutAtTheEdge");
        const QString wide =
            QStringLiteral("Logiciel libre sous licence publique générale GNU, version 3 ou ultérieure, "
                           "avec une phrase de plus pour dépasser le bord");
        QTest::newRow("name, short") << QStringLiteral("lblSoftName") << QStringLiteral("PV") << 1 << false;
        QTest::newRow("name, wider than the window") << QStringLiteral("lblSoftName") << wide << 1 << true;
        QTest::newRow("date, short") << QStringLiteral("lblLastUpdated") << QStringLiteral("2013") << 1 << false;
        QTest::newRow("date, wider than the window") << QStringLiteral("lblLastUpdated") << wide << 1 << true;
        QTest::newRow("licence, short") << QStringLiteral("lblLicense") << QStringLiteral("GPL") << 1 << false;
        QTest::newRow("licence, wider than the window") << QStringLiteral("lblLicense") << wide << 2 << false;
    }

    // Labels keep their place and grow to the right, cut at the window's edge; the licence
    // line breaks before the right margin instead.
    void labelsFitTheirText()
    {
        QFETCH(QString, control);
        QFETCH(QString, text);
        QFETCH(int, lines);
        QFETCH(bool, cutAtTheEdge);
        auto* label = about->findChild<QLabel*>(control);
        QVERIFY(label);
        const QPoint place = label->pos();
        // A main-window title would take the place of the name's own text.
        const LanguageFile file({{control + QStringLiteral(".Caption"), text}});
        language = file.name();
        QVERIFY(showAbout());
        QCOMPARE(label->text(), text);
        QCOMPARE(label->pos(), place);
        const QFontMetrics metrics(label->font());
        const int advance = metrics.horizontalAdvance(text);
        if (lines == 1) {
            QVERIFY2(label->width() >= advance, qPrintable(QStringLiteral("%1 < %2").arg(label->width()).arg(advance)));
            QVERIFY(label->height() < 2 * metrics.lineSpacing());
        } else {
            QCOMPARE(label->geometry().right(), about->width() - place.x() - 1);
            QVERIFY(label->height() >= lines * metrics.lineSpacing());
            QVERIFY(label->geometry().bottom() < about->height());
        }
        QCOMPARE(label->geometry().right() >= about->width(), cutAtTheEdge);
        QCOMPARE(about->size(), QSize(354, 238));
    }

    void licenceLineAsBuiltStaysInTheWindow()
    {
        QVERIFY(showAbout());
        QVERIFY(about->lblLicense->geometry().right() < about->width());
        QVERIFY(about->lblLicense->geometry().bottom() < about->height());
        QVERIFY(about->lblLicense->height() >= QFontMetrics(about->lblLicense->font()).height());
    }

    void placesOfTheControls_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QPoint>("place");
        QTest::newRow("logo") << QStringLiteral("imgLogo") << QPoint(0, 0);
        QTest::newRow("name") << QStringLiteral("lblSoftName") << QPoint(20, 118);
        QTest::newRow("version") << QStringLiteral("lblVersion") << QPoint(20, 149);
        QTest::newRow("date") << QStringLiteral("lblLastUpdated") << QPoint(20, 173);
        QTest::newRow("licence") << QStringLiteral("lblLicense") << QPoint(20, 197);
    }

    void placesOfTheControls()
    {
        QFETCH(QString, control);
        QFETCH(QPoint, place);
        QVERIFY(showAbout());
        const auto* widget = about->findChild<QWidget*>(control);
        QVERIFY(widget);
        QCOMPARE(widget->pos(), place);
        QVERIFY(widget->isVisible());
        QCOMPARE(widget->focusPolicy(), Qt::NoFocus);
    }

    void logoAndLooks()
    {
        QVERIFY(showAbout());
        // The logo at its natural size, after a translation has gone over the labels.
        QCOMPARE(about->imgLogo->geometry(), QRect(0, 0, 360, 90));
        QCOMPARE(about->imgLogo->pixmap().size(), QSize(360, 90));
        QCOMPARE(shownLogo(), logoPicture());
        QCOMPARE(about->imgLogo->cursor().shape(), Qt::ArrowCursor);

        QVERIFY(!about->windowIcon().pixmap(32, 32).isNull());
        QVERIFY(about->windowIcon().availableSizes().contains(QSize(32, 32)));
        QCOMPARE(about->font().family(), QStringLiteral("Tahoma"));
        QCOMPARE(about->font().pointSize(), 8);
        QCOMPARE(about->lblSoftName->font().family(), QStringLiteral("Tahoma"));
        QCOMPARE(about->lblSoftName->font().pointSize(), 9);
        QVERIFY(about->lblSoftName->font().bold());
        QVERIFY(!about->lblVersion->font().bold());
        QCOMPARE(about->lblSoftName->foregroundRole(), QPalette::Highlight);
        QCOMPARE(about->palette().color(QPalette::Window), about->palette().color(QPalette::Button));

        // Nothing to tab to and nothing to press.
        QVERIFY(about->findChildren<QAbstractButton*>().isEmpty());
        for (const QWidget* child : about->findChildren<QWidget*>())
            QVERIFY2(child->focusPolicy() == Qt::NoFocus, qPrintable(child->objectName()));
        QCOMPARE(about->focusPolicy(), Qt::NoFocus);
    }

    // The logo is a picture, not a caption: no language file key reaches it.
    void logoStaysAPictureWhateverTheLanguageFileSays()
    {
        const LanguageFile file({{QStringLiteral("imgLogo.Caption"), QStringLiteral("Logo as text")},
                                 {QStringLiteral("imgLogo.Hint"), QStringLiteral("A hint")},
                                 {QStringLiteral("lblVersion.Caption"), QStringLiteral("Version 1.0")}});
        language = file.name();
        QVERIFY(showAbout());
        QCOMPARE(about->lblVersion->text(), QStringLiteral("Version 1.0"));
        QVERIFY(!about->findChild<QLabel*>(QStringLiteral("imgLogo")));
        QCOMPARE(about->imgLogo->pixmap().toImage(), logoPicture());
        QCOMPARE(shownLogo(), logoPicture());
        QVERIFY(about->imgLogo->toolTip().isEmpty());
        QCOMPARE(QAccessible::queryAccessibleInterface(about->imgLogo)->role(), QAccessible::Graphic);
    }

    void fixedSizeWithOnlyACloseButton()
    {
        QVERIFY(about->isWindow());
        QCOMPARE(about->parentWidget(), owner.get());
        QCOMPARE(about->windowType(), Qt::Dialog);
        QCOMPARE(about->objectName(), QStringLiteral("FrmAbout"));
        const Qt::WindowFlags flags = about->windowFlags();
        QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));
        QVERIFY(flags.testFlag(Qt::WindowTitleHint));
        QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));

        QVERIFY(showAbout());
        QCOMPARE(about->size(), QSize(354, 238));
        QCOMPARE(about->minimumSize(), QSize(354, 238));
        QCOMPARE(about->maximumSize(), QSize(354, 238));
        about->resize(500, 400);
        QCOMPARE(about->size(), QSize(354, 238));
    }

    void centredFirstThenWhereTheUserLeftIt()
    {
        QVERIFY(showAbout());
        const QRect area = about->screen()->availableGeometry();
        const QPoint offset = about->frameGeometry().center() - area.center();
        QVERIFY2(offset.manhattanLength() <= 2,
                 qPrintable(QStringLiteral("off centre by %1,%2").arg(offset.x()).arg(offset.y())));

        const QPoint moved = area.topLeft() + QPoint(31, 47);
        about->move(moved);
        QTRY_COMPARE(about->pos(), moved);
        about->hide();
        QVERIFY(showAbout());
        QCOMPARE(about->pos(), moved);
        about->close();
        QVERIFY(showAbout());
        QCOMPARE(about->pos(), moved);
    }

    void closingOnlyHides()
    {
        QPointer<TFrmAbout> watched(about);
        QVERIFY(!about->testAttribute(Qt::WA_QuitOnClose));
        QVERIFY(showAbout());
        QVERIFY(about->close());
        QVERIFY(!about->isVisible());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!watched.isNull());
        QVERIFY(showAbout());
        QCOMPARE(languageAsked, 2);
    }

    void logoClickOpensTheHomePage_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QPoint>("where");
        QTest::addColumn<Qt::MouseButton>("button");
        QTest::addColumn<bool>("opens");
        QTest::newRow("logo, top left") << QStringLiteral("imgLogo") << QPoint(0, 0) << Qt::LeftButton << true;
        QTest::newRow("logo, middle") << QStringLiteral("imgLogo") << QPoint(180, 45) << Qt::LeftButton << true;
        QTest::newRow("logo, last seen column")
            << QStringLiteral("imgLogo") << QPoint(353, 89) << Qt::LeftButton << true;
        QTest::newRow("logo, column past the edge")
            << QStringLiteral("imgLogo") << QPoint(356, 45) << Qt::LeftButton << false;
        QTest::newRow("logo, right button") << QStringLiteral("imgLogo") << QPoint(180, 45) << Qt::RightButton << false;
        QTest::newRow("name label") << QStringLiteral("lblSoftName") << QPoint(5, 5) << Qt::LeftButton << false;
        QTest::newRow("licence label") << QStringLiteral("lblLicense") << QPoint(5, 5) << Qt::LeftButton << false;
        QTest::newRow("empty area") << QString() << QPoint(300, 220) << Qt::LeftButton << false;
        QTest::newRow("just below the logo") << QString() << QPoint(180, 90) << Qt::LeftButton << false;
    }

    void logoClickOpensTheHomePage()
    {
        QFETCH(QString, target);
        QFETCH(QPoint, where);
        QFETCH(Qt::MouseButton, button);
        QFETCH(bool, opens);
        UrlRecorder recorder;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &recorder, "open");
        QVERIFY(showAbout());
        QWidget* widget = target.isEmpty() ? static_cast<QWidget*>(about) : about->findChild<QWidget*>(target);
        QVERIFY(widget);
        QTest::mouseClick(widget, button, Qt::NoModifier, where);
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        if (opens)
            QCOMPARE(recorder.opened, QList<QUrl>{QUrl(QString::fromLatin1(kHomePageUrl))});
        else
            QCOMPARE(recorder.opened, QList<QUrl>{});
        QVERIFY(about->isVisible());
    }

    void doubleClickOnTheLogoOpensOnce()
    {
        UrlRecorder recorder;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
        QVERIFY(showAbout());
        // Through the window, as the window system delivers it: two presses and releases.
        QTest::mouseDClick(about->windowHandle(), Qt::LeftButton, Qt::NoModifier, QPoint(40, 40));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QCOMPARE(recorder.opened.size(), 1);
    }
};

QTEST_MAIN(AboutFrmTest)
#include "aboutfrm_test.moc"
