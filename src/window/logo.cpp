/*
 * Paints the logo and the window icon with QPainter at whatever pixel ratio or size is asked.
 * DrawLogo fills the band colour with a grey strip along its bottom, draws the wordmark and a
 * tagline, then draws a route of hops. DrawIconImage draws the same route on a rounded square in a
 * 64-unit space scaled to the requested size, and DrawWindowIcon collects four sizes of it.
 */
#include "window/logo.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

namespace {

constexpr int kLogoWidth = 401;
constexpr int kLogoHeight = 60;
// The logo sits one pixel above the band, whose strip is the band's lower 7 pixels.
constexpr int kStripTop = 54;

// Hops climbing towards the target, coloured like fast, slower and slow rows.
void DrawRoute(QPainter& p, const QPolygonF& hops, qreal radius)
{
    p.setPen(QPen(QColor(170, 200, 230), radius * 0.6, Qt::DashLine, Qt::RoundCap));
    p.drawPolyline(hops);
    const QColor colours[] = {{90, 210, 90}, {90, 210, 90}, {120, 150, 255}, {120, 150, 255},
                              {235, 90, 90}};
    p.setPen(QPen(Qt::white, radius * 0.4));
    // Every hop except the last gets a dot; the fifth and later hops take the last colour through
    // qMin, so a route of any length stays inside the five-colour array.
    for (int i = 0; i + 1 < hops.size(); ++i) {
        p.setBrush(colours[qMin(i, 4)]);
        p.drawEllipse(hops[i], radius, radius);
    }
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Qt::white, radius * 0.5));
    // The last point, the target, is drawn as a ring with a filled centre instead of a dot.
    p.drawEllipse(hops.last(), radius * 1.6, radius * 1.6);
    p.setBrush(Qt::white);
    p.drawEllipse(hops.last(), radius * 0.6, radius * 0.6);
}

}  // namespace

QPixmap DrawLogo(qreal devicePixelRatio)
{
    // The pixmap's device size is the logical size times the ratio. Setting the ratio afterwards
    // keeps painting in 401 x 60 logical coordinates, so at ratio 2 the pixmap is 802 x 120
    // pixels.
    QPixmap logo(QSize(kLogoWidth, kLogoHeight) * devicePixelRatio);
    logo.setDevicePixelRatio(devicePixelRatio);
    logo.fill(kLogoBandColour);
    QPainter p(&logo);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(0, kStripTop, kLogoWidth, kLogoHeight - kStripTop, kLogoStripColour);

    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(30);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRect(18, 4, 200, 46), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Hopscan"));

    font.setPixelSize(10);
    font.setBold(false);
    p.setFont(font);
    p.setPen(QColor(170, 200, 230));
    p.drawText(QRect(240, 40, 150, 12), Qt::AlignRight | Qt::AlignVCenter,
               QStringLiteral("trace \u00b7 ping \u00b7 multi ping"));

    DrawRoute(p, QPolygonF({{200, 38}, {232, 24}, {264, 32}, {296, 16}, {328, 26}, {366, 14}}), 4.5);
    return logo;
}

QImage DrawIconImage(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Scaling by size / 64 lets the drawing use fixed 64-unit coordinates; at size 16 each unit is
    // a quarter pixel, and the radius 5.5 becomes about 1.4 pixels.
    p.scale(size / 64.0, size / 64.0);
    p.setPen(Qt::NoPen);
    p.setBrush(kLogoBandColour);
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
    DrawRoute(p, QPolygonF({{12, 50}, {24, 34}, {36, 40}, {50, 16}}), 5.5);
    return image;
}

QIcon DrawWindowIcon()
{
    QIcon icon;
    // Each size is painted at its own resolution, and QIcon picks the closest pixmap for the size
    // it is asked for.
    for (int size : {16, 32, 48, 64}) icon.addPixmap(QPixmap::fromImage(DrawIconImage(size)));
    return icon;
}
