// Parvelin: converts image files dropped onto its window.
#include <QApplication>
#include <QFontDatabase>

#include "about/AboutFrm.h"
#include "app/MainFrm.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Parvelin"));
    // Both layouts are drawn for Tahoma. Wine's metric-compatible Tahoma (Debian's
    // fonts-wine) keeps their texts in place where it is installed; elsewhere the system
    // substitutes a font of its choice.
    for (const char* file : {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"})
        QFontDatabase::addApplicationFont(QString::fromLatin1(file));

    TFrmMain FrmMain;
    FrmMain.FrmAbout = new TFrmAbout(&FrmMain, [&] { return FrmMain.CurrentLanguage; });
    FrmMain.show();
    return app.exec();
}
