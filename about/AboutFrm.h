// The About window: the logo, the program's name, version and licence. Built once by the
// program entry, hidden, and shown from the main window's About menu item.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>

#include "ui_AboutFrm.h"

class TFrmAbout : public QWidget, public Ui::FrmAbout {
    Q_OBJECT

public:
    // currentLanguage names the language in force; it is asked each time the window is
    // shown, so the window never needs to know who owns that setting. Without it the
    // window keeps the texts of its layout.
    explicit TFrmAbout(QWidget* owner, std::function<QString()> currentLanguage = {});

public slots:
    // Translates the window into the language in force; runs as the window is shown.
    void FormShow();
    // Opens the home page.
    void imgLogoClick();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fitLabels();
    void centreOnScreen();

    std::function<QString()> currentLanguage_;
    bool open_ = false;
    bool placed_ = false;
    bool logoPressed_ = false;
};
