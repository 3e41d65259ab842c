#pragma once
// The program's own artwork, painted at start-up: the logo across the top of
// the window and the window icon.

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPixmap>

inline const QColor kLogoBandColour{0, 64, 128};
inline const QColor kLogoStripColour{128, 128, 128};

// 401 x 60 pixels (sharp on a HiDPI screen at its pixel ratio): the "Hopscan" wordmark and a route of hops on the band colour.
QPixmap DrawLogo(qreal devicePixelRatio = 1);
QIcon DrawWindowIcon();
// The icon alone at `size` x `size` pixels (also the installed PNG icons).
QImage DrawIconImage(int size);
