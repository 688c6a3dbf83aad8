#include "LangHelper.h"

#include <QAction>

QStringList ListLanguages() { return {}; }

void TranslateForm(QWidget*, const QString&) {}

void ReadTranslation(const QString&, const QString&, QString& text) { text.clear(); }

QString MenuCaption(const QAction* item)
{
    return item->text().replace(QStringLiteral("&&"), QStringLiteral("&"));
}

void SetMenuCaption(QAction* item, const QString& caption)
{
    item->setText(QString(caption).replace(QStringLiteral("&"), QStringLiteral("&&")));
}
