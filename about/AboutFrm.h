// The About window. For now an empty, hidden window owned by the main window.
#pragma once

#include <QWidget>

class TFrmAbout : public QWidget {
    Q_OBJECT

public:
    explicit TFrmAbout(QWidget* owner);
};
