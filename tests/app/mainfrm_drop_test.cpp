// Drops onto the main window: what the grid, the counters and the conversion see.
#include <QFile>
#include <QImage>
#include <QMimeData>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "conversion/ImageHelper.h"
#include "window_fixture.h"

namespace {

// A 1 x 1 BMP, 24 bits, one pixel of (B, G, R) = (0x30, 0x20, 0x10).
QByteArray onePixelBmp()
{
    const unsigned char bytes[] = {
        'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,          // file header
        40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0,         // info header: 1 x 1, 24 bits
        0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0x30, 0x20, 0x10, 0,                                      // the pixel, padded to 4 bytes
    };
    return QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

} // namespace

class DropTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TFrmMain> window;
    FakeConverter fake;
    QStringList errors;

    QStringList counters() const
    {
        return {window->lblTotalNum->text(), window->lblSuccessNum->text(), window->lblFailNum->text()};
    }

private slots:
    void init()
    {
        NextRow = 1;
        fake = FakeConverter();
        errors.clear();
        window = std::make_unique<TFrmMain>();
        window->Convert = fake.bindTo(window.get());
        window->ShowError = [this](const QString& message) { errors.append(message); };
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    void cleanup() { window.reset(); }

    void splitsThePath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("baseName");
        QTest::newRow("dots in folder and name") << "/tmp/x/my.pics/holiday.photo.png" << "/tmp/x/my.pics/"
                                                 << "holiday.photo.png" << "holiday.photo";
        QTest::newRow("no dot: whole name") << "/tmp/x/README" << "/tmp/x/" << "README" << "README";
        QTest::newRow("leading dot only") << "/tmp/x/.hidden" << "/tmp/x/" << ".hidden" << "";
        QTest::newRow("trailing dot") << "/tmp/x/shot." << "/tmp/x/" << "shot." << "shot";
        QTest::newRow("dot in folder only") << "/tmp/a.b/plain" << "/tmp/a.b/" << "plain" << "plain";
        QTest::newRow("blank in name") << "/tmp/x/my photo.jpg" << "/tmp/x/" << "my photo.jpg" << "my photo";
    }

    void splitsThePath()
    {
        QFETCH(QString, path);
        QFETCH(QString, folder);
        QFETCH(QString, name);
        QFETCH(QString, baseName);
        QVERIFY(dropFiles(window.get(), {path}));

        QCOMPARE(window->sg->rowCount(), 2);
        QCOMPARE(cellText(*window, 1, 0), QStringLiteral("1"));
        QCOMPARE(cellText(*window, 1, 1), QStringLiteral("success"));
        QCOMPARE(cellText(*window, 1, 2), name);
        QCOMPARE(cellText(*window, 1, 3), folder);
        QCOMPARE(fake.calls.size(), 1);
        QCOMPARE(fake.calls[0].format, QStringLiteral("Jpg"));
        QCOMPARE(fake.calls[0].source, path);
        QCOMPARE(fake.calls[0].folder, folder);
        QCOMPARE(fake.calls[0].baseName, baseName);
        QCOMPARE(counters(), QStringList({"1", "1", "0"}));
    }

    void pathWithoutSlash()
    {
        window->DroFileProc({QStringLiteral("loose.name.gif")});
        QCOMPARE(cellText(*window, 1, 2), QStringLiteral("loose.name.gif"));
        QCOMPARE(cellText(*window, 1, 3), QString());
        QCOMPARE(fake.calls.size(), 1);
        QCOMPARE(fake.calls[0].folder, QString());
        QCOMPARE(fake.calls[0].baseName, QStringLiteral("loose.name"));
    }

    void threeFilesAtOnce()
    {
        const QStringList paths{"/tmp/d/a.png", "/tmp/d/b.png", "/tmp/d/c.png"};
        QVERIFY(dropFiles(window.get(), paths));

        QCOMPARE(window->sg->rowCount(), 4);
        for (int row = 1; row <= 3; ++row) {
            QCOMPARE(cellText(*window, row, 0), QString::number(row));
            QCOMPARE(cellText(*window, row, 2), paths[row - 1].mid(7));
            // All rows exist before the first file is converted.
            QCOMPARE(fake.calls[row - 1].rowCountSeen, 4);
            QCOMPARE(fake.calls[row - 1].source, paths[row - 1]);
        }
        QCOMPARE(NextRow, 4);
        QCOMPARE(window->sg->currentRow(), 3);
        QVERIFY(window->sg->selectionModel()->isRowSelected(3, {}));
        QVERIFY(!window->sg->selectionModel()->isRowSelected(2, {}));
        QCOMPARE(counters(), QStringList({"3", "3", "0"}));
    }

    void failureBetweenTwoSuccesses()
    {
        fake.failing.insert(QStringLiteral("/tmp/d/broken.png"));
        QVERIFY(dropFiles(window.get(), {"/tmp/d/a.png", "/tmp/d/broken.png", "/tmp/d/c.png"}));

        QCOMPARE(cellText(*window, 1, 1), QStringLiteral("success"));
        QCOMPARE(cellText(*window, 2, 1), QStringLiteral("fail"));
        QCOMPARE(cellText(*window, 3, 1), QStringLiteral("success"));
        QCOMPARE(counters(), QStringList({"3", "2", "1"}));
    }

    void droppedFolderFailsWithTheRealConversion()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("album.2024")));
        window->Convert = ConvertImage;
        QVERIFY(dropFiles(window.get(), {dir.filePath(QStringLiteral("album.2024"))}));

        QCOMPARE(cellText(*window, 1, 1), QStringLiteral("fail"));
        QCOMPARE(cellText(*window, 1, 2), QStringLiteral("album.2024"));
        QCOMPARE(cellText(*window, 1, 3), dir.path() + u'/');
        QCOMPARE(counters(), QStringList({"1", "0", "1"}));
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("album.2024")});
    }

    void sameFileTwice()
    {
        QVERIFY(dropFiles(window.get(), {"/tmp/d/a.png"}));
        QVERIFY(dropFiles(window.get(), {"/tmp/d/a.png"}));

        QCOMPARE(window->sg->rowCount(), 3);
        QCOMPARE(cellText(*window, 1, 0), QStringLiteral("1"));
        QCOMPARE(cellText(*window, 2, 0), QStringLiteral("2"));
        QCOMPARE(cellText(*window, 2, 2), QStringLiteral("a.png"));
        QCOMPARE(fake.calls.size(), 2);
        QCOMPARE(counters(), QStringList({"2", "2", "0"}));
    }

    void dragWithoutFilesChangesNothing_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("empty uri list") << "text/uri-list" << QByteArray();
        QTest::newRow("comment only") << "text/uri-list" << QByteArray("# nothing\r\n");
        QTest::newRow("plain text") << "text/plain" << QByteArray("/tmp/d/a.png");
    }

    void dragWithoutFilesChangesNothing()
    {
        QFETCH(QString, format);
        QFETCH(QByteArray, payload);
        QMimeData mime;
        mime.setData(format, payload);
        QDragEnterEvent enter(QPoint(100, 150), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window.get(), &enter);
        QDropEvent drop(QPointF(100, 150), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window.get(), &drop);

        QCOMPARE(window->sg->rowCount(), 1);
        QCOMPARE(NextRow, 1);
        QCOMPARE(counters(), QStringList({"0", "0", "0"}));
        QVERIFY(fake.calls.isEmpty());
        QVERIFY(errors.isEmpty());
    }

    void dropReachesTheWindowThroughItsControls_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("window") << "FrmMain";
        QTest::newRow("group box") << "gbDropBox";
        QTest::newRow("grid") << "sg";
        QTest::newRow("button") << "btnClearn";
    }

    void dropReachesTheWindowThroughItsControls()
    {
        QFETCH(QString, target);
        QWidget* widget = target == window->objectName() ? window.get() : window->findChild<QWidget*>(target);
        QVERIFY(widget);
        QVERIFY(dropFiles(widget, {"/tmp/d/a.png"}));
        QCOMPARE(fake.calls.size(), 1);
        QCOMPARE(cellText(*window, 1, 2), QStringLiteral("a.png"));
    }

    void cleanHistoryThenDrop()
    {
        window->cbConvertTo->setCurrentText(QStringLiteral("Png"));
        QVERIFY(dropFiles(window.get(), {"/tmp/d/a.png", "/tmp/d/b.png"}));
        fake.failing.insert(QStringLiteral("/tmp/d/c.png"));
        QVERIFY(dropFiles(window.get(), {"/tmp/d/c.png"}));
        QTest::mouseClick(window->btnClearn, Qt::LeftButton);

        QCOMPARE(window->sg->rowCount(), 1);
        QCOMPARE(cellText(*window, 0, 0), QStringLiteral("No."));
        QCOMPARE(NextRow, 1);
        QCOMPARE(counters(), QStringList({"0", "0", "0"}));
        QCOMPARE(window->cbConvertTo->currentText(), QStringLiteral("Png"));

        QVERIFY(dropFiles(window.get(), {"/tmp/d/d.png"}));
        QCOMPARE(window->sg->rowCount(), 2);
        QCOMPARE(cellText(*window, 1, 0), QStringLiteral("1"));
        QCOMPARE(cellText(*window, 1, 2), QStringLiteral("d.png"));
        QCOMPARE(fake.calls.last().format, QStringLiteral("Png"));
        QCOMPARE(counters(), QStringList({"1", "1", "0"}));
    }

    void counterNotANumberStopsTheDrop()
    {
        window->lblTotalNum->setText(QStringLiteral("abc"));
        QVERIFY(dropFiles(window.get(), {"/tmp/d/a.png", "/tmp/d/b.png", "/tmp/d/c.png"}));

        QCOMPARE(errors, QStringList{QStringLiteral("''abc'' is not a valid integer value.")});
        QVERIFY(fake.calls.isEmpty());
        QCOMPARE(window->sg->rowCount(), 4);
        QCOMPARE(cellText(*window, 1, 0), QStringLiteral("1"));
        QCOMPARE(cellText(*window, 1, 1), QString());
        QCOMPARE(cellText(*window, 1, 2), QStringLiteral("a.png"));
        QCOMPARE(cellText(*window, 1, 3), QStringLiteral("/tmp/d/"));
        for (int row = 2; row <= 3; ++row)
            for (int column = 0; column < 4; ++column)
                QCOMPARE(cellText(*window, row, column), QString());
        QCOMPARE(counters(), QStringList({"abc", "0", "0"}));

        // The window goes on: a later drop is taken again once the caption is a number.
        window->lblTotalNum->setText(QStringLiteral("0"));
        QVERIFY(dropFiles(window.get(), {"/tmp/d/e.png"}));
        QCOMPARE(cellText(*window, 2, 2), QStringLiteral("e.png"));
        QCOMPARE(cellText(*window, 2, 1), QStringLiteral("success"));
    }

    void resultCounterNotANumberStopsAfterTheResult()
    {
        window->lblSuccessNum->setText(QStringLiteral("1,5"));
        QVERIFY(dropFiles(window.get(), {"/tmp/d/a.png", "/tmp/d/b.png"}));

        QCOMPARE(errors, QStringList{QStringLiteral("''1,5'' is not a valid integer value.")});
        QCOMPARE(fake.calls.size(), 1);
        QCOMPARE(cellText(*window, 1, 1), QStringLiteral("success"));
        QCOMPARE(cellText(*window, 2, 0), QString());
        QCOMPARE(counters(), QStringList({"1", "1,5", "0"}));
    }

    void counterArithmetic_data()
    {
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("next"); // empty: the caption is refused
        QTest::newRow("zero") << "0" << "1";
        QTest::newRow("plus sign") << "+7" << "8";
        QTest::newRow("negative") << "-3" << "-2";
        QTest::newRow("minus one") << "-1" << "0";
        QTest::newRow("leading zeros") << "007" << "8";
        QTest::newRow("largest wraps") << "2147483647" << "-2147483648";
        QTest::newRow("smallest") << "-2147483648" << "-2147483647";
        QTest::newRow("letters") << "abc" << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("sign only") << "-" << "";
        QTest::newRow("leading blank") << " 5" << "";
        QTest::newRow("trailing blank") << "5 " << "";
        QTest::newRow("fraction") << "1.5" << "";
        QTest::newRow("too large") << "2147483648" << "";
        QTest::newRow("too small") << "-2147483649" << "";
        QTest::newRow("hexadecimal") << "0x10" << "";
        QTest::newRow("other digits") << QString::fromUtf8("\xd9\xa3") << "";
        QTest::newRow("percent sign") << "%1" << "";
    }

    void counterArithmetic()
    {
        QFETCH(QString, caption);
        QFETCH(QString, next);
        window->lblTotalNum->setText(caption);
        QVERIFY(dropFiles(window.get(), {"/tmp/d/a.png"}));

        if (next.isEmpty()) {
            QCOMPARE(errors, QStringList{QStringLiteral("''%1'' is not a valid integer value.").arg(caption)});
            QCOMPARE(window->lblTotalNum->text(), caption);
            QVERIFY(fake.calls.isEmpty());
        } else {
            QVERIFY(errors.isEmpty());
            QCOMPARE(window->lblTotalNum->text(), next);
            QCOMPARE(fake.calls.size(), 1);
        }
    }

    void counterLabelsGrowWithTheirText()
    {
        window->lblFailNum->setText(QStringLiteral("9"));
        window->lblFailNum->adjustSize();
        const QRect before = window->lblFailNum->geometry();
        fake.failing.insert(QStringLiteral("/tmp/d/a.png"));
        QVERIFY(dropFiles(window.get(), {"/tmp/d/a.png"}));

        QCOMPARE(window->lblFailNum->text(), QStringLiteral("10"));
        QCOMPARE(window->lblFailNum->x(), before.x());
        QVERIFY(window->lblFailNum->width() > before.width());
    }

    void longPathIsKeptWhole()
    {
        const QString folder = QStringLiteral("/tmp/") + QString(200, u'd') + u'/' + QString(60, u'e') + u'/';
        const QString name = QString(40, u'n') + QStringLiteral(".png");
        QVERIFY((folder + name).size() > 255);
        QVERIFY(dropFiles(window.get(), {folder + name}));

        QCOMPARE(cellText(*window, 1, 2), name);
        QCOMPARE(cellText(*window, 1, 3), folder);
        QCOMPARE(fake.calls.size(), 1);
        QCOMPARE(fake.calls[0].source, folder + name);
        QCOMPARE(fake.calls[0].baseName, QString(40, u'n'));
    }

    void webAddressIsLoggedAsText()
    {
        QVERIFY(dropUrls(window.get(), {QUrl(QStringLiteral("https://example.org/pics/cat.photo.png"))}));

        QCOMPARE(cellText(*window, 1, 2), QStringLiteral("cat.photo.png"));
        QCOMPARE(cellText(*window, 1, 3), QStringLiteral("https://example.org/pics/"));
        QCOMPARE(fake.calls.size(), 1);
        QCOMPARE(fake.calls[0].source, QStringLiteral("https://example.org/pics/cat.photo.png"));
        QCOMPARE(fake.calls[0].baseName, QStringLiteral("cat.photo"));
    }

    void droppedTexts_data()
    {
        QTest::addColumn<QByteArray>("uriList");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("local file") << QByteArray("file:///tmp/a.png\r\n") << QStringList{"/tmp/a.png"};
        QTest::newRow("escaped blank") << QByteArray("file:///tmp/my%20pic.png\r\n") << QStringList{"/tmp/my pic.png"};
        QTest::newRow("utf-8 name") << QByteArray("file:///tmp/%C3%A9t%C3%A9.png\r\n")
                                    << QStringList{QString::fromUtf8("/tmp/\xc3\xa9t\xc3\xa9.png")};
        QTest::newRow("web address") << QByteArray("https://example.org/a.png\r\n") << QStringList{"https://example.org/a.png"};
        QTest::newRow("mixed, in order") << QByteArray("file:///b.bmp\r\nhttp://x.example/c.gif\r\nfile:///d/e.tif\r\n")
                                         << QStringList{"/b.bmp", "http://x.example/c.gif", "/d/e.tif"};
    }

    void droppedTexts()
    {
        QFETCH(QByteArray, uriList);
        QFETCH(QStringList, texts);
        QMimeData mime;
        mime.setData(QStringLiteral("text/uri-list"), uriList);
        QCOMPARE(DroppedTexts(&mime), texts);
    }

    void dropDuringADropIsQueued()
    {
        bool delivered = false;
        fake.during = [&] {
            if (delivered)
                return;
            delivered = true;
            QVERIFY(dropFiles(window.get(), {"/tmp/d/late.png"}));
            // Queued, not started: no row yet, no conversion.
            QCOMPARE(window->sg->rowCount(), 3);
            QCOMPARE(fake.calls.size(), 1);
        };
        QVERIFY(dropFiles(window.get(), {"/tmp/d/a.png", "/tmp/d/b.png"}));

        QVERIFY(delivered);
        QCOMPARE(fake.calls.size(), 3);
        QCOMPARE(fake.calls[0].source, QStringLiteral("/tmp/d/a.png"));
        QCOMPARE(fake.calls[1].source, QStringLiteral("/tmp/d/b.png"));
        QCOMPARE(fake.calls[1].rowCountSeen, 3);
        QCOMPARE(fake.calls[2].source, QStringLiteral("/tmp/d/late.png"));
        QCOMPARE(fake.calls[2].rowCountSeen, 4);
        QCOMPARE(cellText(*window, 3, 0), QStringLiteral("3"));
        QCOMPARE(cellText(*window, 3, 2), QStringLiteral("late.png"));
        QCOMPARE(counters(), QStringList({"3", "3", "0"}));
    }

    void realConversionEndToEnd()
    {
        QTemporaryDir dir;
        const QString sourcePath = dir.filePath(QStringLiteral("pixel.bmp"));
        QFile source(sourcePath);
        QVERIFY(source.open(QIODevice::WriteOnly));
        source.write(onePixelBmp());
        source.close();
        window->Convert = ConvertImage;
        window->cbConvertTo->setCurrentText(QStringLiteral("Bmp"));
        QVERIFY(dropFiles(window.get(), {sourcePath}));

        QCOMPARE(cellText(*window, 1, 1), QStringLiteral("success"));
        QCOMPARE(counters(), QStringList({"1", "1", "0"}));
        QFile written(dir.filePath(QStringLiteral("pixel_A.bmp")));
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), onePixelBmp());

        // Another format is encoded anew.
        window->cbConvertTo->setCurrentText(QStringLiteral("Png"));
        QVERIFY(dropFiles(window.get(), {sourcePath}));
        QCOMPARE(cellText(*window, 2, 1), QStringLiteral("success"));
        QFile png(dir.filePath(QStringLiteral("pixel_A.png")));
        QVERIFY(png.open(QIODevice::ReadOnly));
        QVERIFY(png.readAll().startsWith("\x89PNG\r\n\x1a\n"));
    }
};

QTEST_MAIN(DropTest)
#include "mainfrm_drop_test.moc"
