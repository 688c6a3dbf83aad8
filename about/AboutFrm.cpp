#include "AboutFrm.h"

TFrmAbout::TFrmAbout(QWidget* owner) : QWidget(owner, Qt::Window)
{
    setObjectName(QStringLiteral("FrmAbout"));
    setWindowTitle(QStringLiteral("Version Information"));
    // Only the main window decides when the program ends.
    setAttribute(Qt::WA_QuitOnClose, false);
}
