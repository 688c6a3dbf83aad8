#include "about/ImageControl.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>

namespace {

// Screen readers announce the control as a picture, as they did a label showing one.
QAccessibleInterface* accessibleImage(const QString& className, QObject* object)
{
    if (className == QLatin1String("TImage") && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Graphic);
    return nullptr;
}

}  // namespace

TImage::TImage(QWidget* parent) : QWidget(parent)
{
    static const bool installed = (QAccessible::installFactory(accessibleImage), true);
    Q_UNUSED(installed);
}

void TImage::setPixmap(const QPixmap& pixmap)
{
    pixmap_ = pixmap;
    updateGeometry();
    update();
}

QSize TImage::sizeHint() const { return pixmap_.isNull() ? QSize() : pixmap_.deviceIndependentSize().toSize(); }

void TImage::paintEvent(QPaintEvent*)
{
    if (pixmap_.isNull()) return;
    QPainter painter(this);
    painter.drawPixmap(0, 0, pixmap_);
}
