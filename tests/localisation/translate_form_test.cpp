// TranslateForm on a small real window shaped like the main one, and menu captions.
#include <QtTest>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>

#include <memory>

#include "localisation/LangHelper.h"
#include "localisation/LangHelperInternal.h"

using Texts = QMap<QString, QString>;

namespace {

// The window the tests translate; objects are made in the order a form file makes them.
struct Form {
    Form()
    {
        window.setObjectName(u"FrmTest"_qs);
        window.setWindowTitle(u"Title"_qs);
        auto* bar = new QMenuBar(&window);
        bar->setObjectName(u"MainMenu1"_qs);
        language = bar->addMenu(u"Language"_qs);
        language->setObjectName(u"Language"_qs);
        about = new QAction(u"About"_qs, &window);
        about->setObjectName(u"About"_qs);
        bar->addAction(about);
        group = new QGroupBox(u"Drop here"_qs, &window);
        group->setObjectName(u"gbDropBox"_qs);
        label = new QLabel(u"Inside"_qs, group);
        label->setObjectName(u"lblInside"_qs);
        auto* grid = new QTableWidget(1, 1, group);
        grid->setObjectName(u"sg"_qs);
        grid->setItem(0, 0, new QTableWidgetItem(u"cell"_qs));
        check = new QCheckBox(u"Keep"_qs, &window);
        check->setObjectName(u"cbKeepOnTop"_qs);
        button = new QPushButton(u"Clean"_qs, &window);
        button->setObjectName(u"btnClearn"_qs);
        SetHint(button, u"old hint"_qs);
        combo = new QComboBox(&window);
        combo->setObjectName(u"cbConvertTo"_qs);
        combo->addItems({u"Jpg"_qs, u"Png"_qs});
        counter = new QLabel(u"0"_qs, &window);
        counter->setObjectName(u"lblTotalNum"_qs);
        // A line edit's own buttons are actions of a widget that is no menu; this one has
        // no name, like the language items.
        edit = new QLineEdit(&window);
        edit->setObjectName(u"edit"_qs);
        edit->setClearButtonEnabled(true);
        edit->addAction(QIcon(), QLineEdit::TrailingPosition)->setText(u"Find"_qs);
        // The language items: unnamed, owned by the window, shown in the Language menu.
        for (const QString& name : {u"English"_qs, u"Deutsch"_qs}) {
            auto* item = new QAction(&window);
            SetMenuCaption(item, name);
            language->addAction(item);
            items.append(item);
        }
    }

    // Every text a translation could touch, so a test sees what changed and what did not.
    Texts texts() const
    {
        Texts t{{u"title"_qs, window.windowTitle()},  {u"menu"_qs, MenuCaption(language->menuAction())},
                {u"about"_qs, MenuCaption(about)},    {u"group"_qs, group->title()},
                {u"label"_qs, label->text()},         {u"check"_qs, check->text()},
                {u"button"_qs, button->text()},       {u"hint"_qs, Hint(button)},
                {u"buttonTip"_qs, button->toolTip()}, {u"combo"_qs, combo->itemText(0)},
                {u"counter"_qs, counter->text()},     {u"comboTip"_qs, combo->toolTip()},
                {u"groupTip"_qs, group->toolTip()}};
        for (int i = 0; i < items.size(); ++i) t.insert(u"item%1"_qs.arg(i), MenuCaption(items[i]));
        const auto actions = edit->findChildren<QAction*>();
        for (int i = 0; i < actions.size(); ++i) t.insert(u"edit%1"_qs.arg(i), actions[i]->text());
        return t;
    }

    QWidget window;
    QMenu* language;
    QAction* about;
    QGroupBox* group;
    QLabel* label;
    QCheckBox* check;
    QPushButton* button;
    QComboBox* combo;
    QLabel* counter;
    QLineEdit* edit;
    QList<QAction*> items;
};

}  // namespace

class TranslateFormTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir;

    void writeLanguage(const QString& name, const QByteArray& lines)
    {
        QFile file(dir.filePath(name + u".ini"_qs));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[Translations]\r\n" + lines);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        langhelper::overrideProgramFolder(dir.path());
    }
    void cleanupTestCase() { langhelper::overrideProgramFolder({}); }

    void setsNamedTextsOnly_data()
    {
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<Texts>("changed");
        QTest::newRow("window title") << QByteArray("FrmTest.Caption=Neu") << Texts{{u"title"_qs, u"Neu"_qs}};
        QTest::newRow("label inside group")
            << QByteArray("lblInside.Caption=Innen") << Texts{{u"label"_qs, u"Innen"_qs}};
        QTest::newRow("check box") << QByteArray("cbKeepOnTop.Caption=Oben") << Texts{{u"check"_qs, u"Oben"_qs}};
        QTest::newRow("group box") << QByteArray("gbDropBox.Caption=Hier") << Texts{{u"group"_qs, u"Hier"_qs}};
        QTest::newRow("button and hint") << QByteArray("btnClearn.Caption=Leeren\nbtnClearn.Hint=Tipp")
                                         << Texts{{u"button"_qs, u"Leeren"_qs}, {u"hint"_qs, u"Tipp"_qs}};
        QTest::newRow("empty hint clears") << QByteArray("btnClearn.Hint=") << Texts{{u"hint"_qs, QString()}};
        QTest::newRow("hint only for push buttons")
            << QByteArray("cbConvertTo.Hint=a\ngbDropBox.Hint=b\nlblInside.Hint=c\nAbout.Hint=d") << Texts{};
        QTest::newRow("named menu item") << QByteArray("About.Caption=Info") << Texts{{u"about"_qs, u"Info"_qs}};
        QTest::newRow("menu title") << QByteArray("Language.Caption=Sprache") << Texts{{u"menu"_qs, u"Sprache"_qs}};
        QTest::newRow("unnamed items, not the menu")
            << QByteArray(".Caption=Same") << Texts{{u"item0"_qs, u"Same"_qs}, {u"item1"_qs, u"Same"_qs}};
        QTest::newRow("grid and combo box untouched")
            << QByteArray("sg.Caption=x\ncbConvertTo.Caption=y\nMainMenu1.Caption=z\nedit.Caption=w") << Texts{};
        QTest::newRow("counter overwritten") << QByteArray("lblTotalNum.Caption=7") << Texts{{u"counter"_qs, u"7"_qs}};
        QTest::newRow("names ignore case") << QByteArray("LBLINSIDE.caption=x") << Texts{{u"label"_qs, u"x"_qs}};
        QTest::newRow("empty value") << QByteArray("lblInside.Caption=") << Texts{{u"label"_qs, QString()}};
        QTest::newRow("other section") << QByteArray("[Other]\nlblInside.Caption=x") << Texts{};
        QTest::newRow("ampersands shown as written")
            << QByteArray("About.Caption=a&&b & c&\nLanguage.Caption=&Lang")
            << Texts{{u"about"_qs, u"a&&b & c&"_qs}, {u"menu"_qs, u"&Lang"_qs}};
    }

    void setsNamedTextsOnly()
    {
        QFETCH(QByteArray, lines);
        QFETCH(Texts, changed);
        writeLanguage(u"Lang"_qs, lines);
        Form form;
        Texts expected = form.texts();
        for (auto it = changed.cbegin(); it != changed.cend(); ++it) {
            QVERIFY2(expected.contains(it.key()), qPrintable(it.key()));
            expected[it.key()] = it.value();
        }
        TranslateForm(&form.window, u"Lang"_qs);
        QCOMPARE(form.texts(), expected);
    }

    // Labels show the value as written: markup and entities are text like any other.
    void labelsShowTheirTextAsWritten_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("bold") << QByteArray("<b>Total</b>");
        QTest::newRow("entity") << QByteArray("a &amp; b &lt;");
        QTest::newRow("image") << QByteArray("<img src=\":/x.png\">");
        QTest::newRow("plain") << QByteArray("Total:");
    }

    void labelsShowTheirTextAsWritten()
    {
        QFETCH(QByteArray, value);
        writeLanguage(u"Markup"_qs, "lblInside.Caption=" + value + "\nlblTotalNum.Caption=<i>7</i>\n");
        Form form;
        QCOMPARE(form.label->textFormat(), Qt::AutoText);
        TranslateForm(&form.window, u"Markup"_qs);
        QCOMPARE(form.label->text(), QString::fromUtf8(value));
        QCOMPARE(form.label->textFormat(), Qt::PlainText);
        QCOMPARE(form.counter->textFormat(), Qt::PlainText);
        const QFontMetrics metrics(form.label->font());
        QVERIFY(form.label->sizeHint().width() >= metrics.horizontalAdvance(form.label->text()));
    }

    void missingLanguageKeepsEverything()
    {
        Form form;
        const Texts before = form.texts();
        TranslateForm(&form.window, u"Missing"_qs);
        QCOMPARE(form.texts(), before);
    }

    // Switching languages keeps the first one's texts where the second says nothing, and
    // each call reads the file again.
    void switchingKeepsSilentTexts()
    {
        writeLanguage(u"A"_qs, "lblInside.Caption=A inside\nAbout.Caption=A about\n");
        writeLanguage(u"B"_qs, "About.Caption=B about\n");
        Form form;
        TranslateForm(&form.window, u"A"_qs);
        TranslateForm(&form.window, u"B"_qs);
        QCOMPARE(form.label->text(), u"A inside"_qs);
        QCOMPARE(MenuCaption(form.about), u"B about"_qs);

        writeLanguage(u"B"_qs, "About.Caption=B changed\n");
        TranslateForm(&form.window, u"B"_qs);
        QCOMPARE(MenuCaption(form.about), u"B changed"_qs);
    }

    void programFolderIsTheExecutables()
    {
        langhelper::overrideProgramFolder({});
        const QString folder = langhelper::programFolder();
        langhelper::overrideProgramFolder(dir.path());
        QCOMPARE(folder, QFileInfo(QStringLiteral(PARVELIN_TEST_BINARY_DIR)).canonicalFilePath() + u'/');
    }

    void menuCaptionRoundTrips_data()
    {
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("actionText");
        QTest::newRow("plain") << u"English"_qs << u"English"_qs;
        QTest::newRow("lone ampersand") << u"&"_qs << u"&&"_qs;
        QTest::newRow("double ampersand") << u"a&&b"_qs << u"a&&&&b"_qs;
        QTest::newRow("triple ampersand") << u"x&&&y"_qs << u"x&&&&&&y"_qs;
        QTest::newRow("leading ampersand") << u"&File"_qs << u"&&File"_qs;
        QTest::newRow("empty") << QString() << QString();
    }

    void menuCaptionRoundTrips()
    {
        QFETCH(QString, caption);
        QFETCH(QString, actionText);
        QAction item;
        SetMenuCaption(&item, caption);
        QCOMPARE(item.text(), actionText);
        QCOMPARE(MenuCaption(&item), caption);
    }

    // Texts other code set directly show Qt's marks as a menu draws them.
    void menuCaptionReadsQtMarks_data()
    {
        QTest::addColumn<QString>("actionText");
        QTest::addColumn<QString>("caption");
        QTest::newRow("mnemonic") << u"&File"_qs << u"File"_qs;
        QTest::newRow("escaped") << u"a&&b"_qs << u"a&b"_qs;
        QTest::newRow("trailing mark") << u"ab&"_qs << u"ab"_qs;
        QTest::newRow("mark then escape") << u"&&&x"_qs << u"&x"_qs;
    }

    void menuCaptionReadsQtMarks()
    {
        QFETCH(QString, actionText);
        QFETCH(QString, caption);
        QAction item(actionText);
        QCOMPARE(MenuCaption(&item), caption);
    }
};

QTEST_MAIN(TranslateFormTest)
#include "translate_form_test.moc"
