#include "results/row_texts.h"

#include "results/results_list.h"

#include <QLocale>
#include <QTime>

QString MillisecondsText(float milliseconds)
{
    return FormatMilliseconds(milliseconds, 2) + QStringLiteral("ms");
}

QString WholeMillisecondsText(int32_t milliseconds)
{
    return QString::number(milliseconds) + QLocale::system().decimalPoint() + QStringLiteral("00ms");
}

QString TimeOfDayText()
{
    QString format = QLocale::system().timeFormat(QLocale::LongFormat);
    format.remove(QLatin1Char('t'));
    return QLocale::system().toString(QTime::currentTime(), format.trimmed());
}
