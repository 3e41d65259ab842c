#pragma once
// Writing a whole text file.

#include <QString>

// Replaces the file at path with the text in ANSI, nothing before or after it.
// The text goes to a temporary file beside the target that is then renamed
// into place, so a write that fails leaves the old file as it was. True when
// every step succeeded.
bool WriteTextFile(const QString& path, const QString& text);
// The same for bytes written as they are.
bool WriteBytesFile(const QString& path, const QByteArray& bytes);
