// Parvelin: converts image files dropped onto its window.
#include <QApplication>

#include "AboutFrm.h"
#include "MainFrm.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Parvelin"));

    TFrmMain FrmMain;
    FrmMain.FrmAbout = new TFrmAbout(&FrmMain, [&] { return FrmMain.CurrentLanguage; });
    FrmMain.show();
    return app.exec();
}
