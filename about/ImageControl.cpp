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
    m_pixmap = pixmap;
    updateGeometry();
    update();
}

QSize TImage::sizeHint() const { return m_pixmap.isNull() ? QSize() : m_pixmap.deviceIndependentSize().toSize(); }

void TImage::paintEvent(QPaintEvent*)
{
    if (m_pixmap.isNull()) return;
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_pixmap);
}
