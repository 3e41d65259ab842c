#pragma once
// Places and sizes of the window are kept in twips (1/1440 inch). Widgets take
// pixels at the screen's logical DPI: 15 twips make one pixel at 96 DPI, so
// the window keeps its proportions on a HiDPI screen too.

class QWidget;

namespace twips {

struct Rect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

int ToPixels(double twips, double dpi);
int FromPixels(int pixels, double dpi);

// Logical DPI of the screen the widget is on.
double Dpi(const QWidget& widget);

// Place of the widget in its parent, and its size.
Rect Geometry(const QWidget& widget);
void SetGeometry(QWidget& widget, const Rect& place);
void Move(QWidget& widget, int left, int top);
void SetLeft(QWidget& widget, int left);

// Outer size of a top-level window, window-manager frame included.
int OuterWidth(const QWidget& window);
int OuterHeight(const QWidget& window);

}  // namespace twips
