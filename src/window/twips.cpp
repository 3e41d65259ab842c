/*
 * Converts the window's places and sizes between twips and pixels at a widget's logical DPI,
 * rounding each result. Getters read Qt's pixel geometry through FromPixels; setters pass twips
 * through ToPixels first.
 */
#include "window/twips.h"

#include <QWidget>
#include <QtMath>

namespace twips {

namespace {
constexpr double kPerInch = 1440.0;
}

int ToPixels(double twips, double dpi)
{
    // At 96 DPI, 100 twips give 100 × 96 / 1440 = 6.67, rounded to 7 pixels.
    return qRound(twips * dpi / kPerInch);
}

int FromPixels(int pixels, double dpi)
{
    return qRound(pixels * kPerInch / dpi);
}

double Dpi(const QWidget& widget)
{
    return widget.logicalDpiX();
}

Rect Geometry(const QWidget& widget)
{
    const double dpi = Dpi(widget);
    const QRect g = widget.geometry();
    return {FromPixels(g.x(), dpi), FromPixels(g.y(), dpi), FromPixels(g.width(), dpi),
            FromPixels(g.height(), dpi)};
}

void SetGeometry(QWidget& widget, const Rect& place)
{
    const double dpi = Dpi(widget);
    widget.setGeometry(ToPixels(place.left, dpi), ToPixels(place.top, dpi), ToPixels(place.width, dpi),
                       ToPixels(place.height, dpi));
}

void Move(QWidget& widget, int left, int top)
{
    const double dpi = Dpi(widget);
    widget.move(ToPixels(left, dpi), ToPixels(top, dpi));
}

void SetLeft(QWidget& widget, int left)
{
    // Only the left is converted; the top keeps its current pixel value.
    widget.move(ToPixels(left, Dpi(widget)), widget.y());
}

int OuterWidth(const QWidget& window)
{
    return FromPixels(window.frameGeometry().width(), Dpi(window));
}

int OuterHeight(const QWidget& window)
{
    return FromPixels(window.frameGeometry().height(), Dpi(window));
}

}  // namespace twips
