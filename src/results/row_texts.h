#pragma once
// The texts of a probe's row that every list shows alike: the window's and the
// command line's.

#include <QString>
#include <cstdint>

// The time cell of a probe that went out and got no answer in time, and of one
// that could not be made.
inline const QString kNoResponseText = QStringLiteral("(no response)");
inline const QString kProbeFailedText = QStringLiteral("(probe failed)");

// Time with `decimals` decimals and "." as separator: 12.5 -> "12.50".
QString FormatMilliseconds(float value, int16_t decimals);
// A round trip with two decimals and "." as separator, then "ms": 12.5 -> "12.50ms".
QString MillisecondsText(float milliseconds);
// An echo hop's time in whole milliseconds in the pattern "0.00" with the
// user's decimal separator, then "ms": 12 -> "12.00ms", or "12,00ms" in a
// German locale.
QString WholeMillisecondsText(int32_t milliseconds);
// The time of day in the user's regional time format, without a time zone
// (a multi-ping row's first cell).
QString TimeOfDayText();
