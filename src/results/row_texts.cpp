/*
 * Formats the time and time-of-day cells of a probe's row. FormatMilliseconds rounds in double,
 * prints seven significant digits and pads the fraction. MillisecondsText and
 * WholeMillisecondsText then add "ms", in the forms ParseTimeText reads back.
 */
#include "results/row_texts.h"

#include <QLocale>
#include <QTime>
#include <cmath>
#include <cstdio>

namespace {

// Seven significant digits, no trailing zeros, "." as separator: 12.5f -> "12.5".
QString ShortestSingleText(float value)
{
    if (value == 0) value = 0;  // no "-0"
    char text[32];
    std::snprintf(text, sizeof text, "%.7G", double(value));
    return QString::fromLatin1(text);
}

}  // namespace

QString FormatMilliseconds(float value, int16_t decimals)
{
    // Exact halves go to the even digit (the default rounding mode).
    const double scale = std::pow(10.0, decimals);
    // With 2 decimals, 0.125 scales to 12.5, which rounds to the even 12 and gives "0.12".
    const float rounded = float(std::nearbyint(double(value) * scale) / scale);
    const QString text = ShortestSingleText(rounded);
    const qsizetype point = text.indexOf(QLatin1Char('.'));
    if (point < 0) return text + QStringLiteral(".00");
    QString fraction = text.mid(point + 1);
    while (fraction.size() < decimals) fraction += QLatin1Char('0');
    return text.left(point) + QLatin1Char('.') + fraction;
}

QString MillisecondsText(float milliseconds)
{
    return FormatMilliseconds(milliseconds, 2) + QStringLiteral("ms");
}

QString WholeMillisecondsText(int32_t milliseconds)
{
    // Unlike MillisecondsText, this uses the user's decimal point.
    return QString::number(milliseconds) + QLocale::system().decimalPoint() + QStringLiteral("00ms");
}

QString TimeOfDayText()
{
    QString format = QLocale::system().timeFormat(QLocale::LongFormat);
    // Removing "t" drops the time-zone part of the long format; trimmed() then removes the space
    // it leaves at either end.
    format.remove(QLatin1Char('t'));
    return QLocale::system().toString(QTime::currentTime(), format.trimmed());
}
