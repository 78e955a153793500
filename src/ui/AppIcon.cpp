#include "ui/AppIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace mirelo {

// Draws in a 32-unit design grid; packaging/mirelo-ota.svg is the same drawing.
QImage AppIconImage(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 32.0, size / 32.0);

    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1f, 0x5f, 0xbf));
    painter.drawRoundedRect(QRectF(1, 1, 30, 30), 6, 6);

    // The arrow: a shaft and a head pointing up.
    painter.setBrush(Qt::white);
    painter.drawRect(QRectF(14, 15, 4, 12));
    QPainterPath head;
    head.moveTo(16, 9);
    head.lineTo(23, 17);
    head.lineTo(9, 17);
    head.closeSubpath();
    painter.drawPath(head);

    // Two arcs of radio waves above it.
    QPen wave(QColor(0xff, 0xc8, 0x3c), 2.5, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(wave);
    painter.setBrush(Qt::NoBrush);
    painter.drawArc(QRectF(9, 3, 14, 14), 40 * 16, 100 * 16);
    painter.drawArc(QRectF(5, -1, 22, 22), 45 * 16, 90 * 16);
    painter.end();
    return image;
}

QIcon AppIcon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64}) icon.addPixmap(QPixmap::fromImage(AppIconImage(size)));
    return icon;
}

}  // namespace mirelo
