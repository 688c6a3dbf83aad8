// Parvelin: converts image files dropped onto its window.
#include <QApplication>
#include <QFontDatabase>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "AboutFrm.h"
#include "MainFrm.h"

int main(int argc, char* argv[])
{
#if defined(__GLIBC__)
    // Frame buffers of a megabyte or more, once freed, make glibc raise its threshold for
    // mapping large blocks, and the heap then keeps what they leave: over a batch of photos the
    // process grew by a third above one frame's peak. glibc's starting threshold, fixed, keeps
    // large blocks mapped and given back when freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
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
