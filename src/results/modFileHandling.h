#pragma once
// Writing a whole text file.

#include <QString>

// How a whole-file write went; when it failed, the system's reason for it
// ("Permission denied", "No space left on device").
struct FileWrite {
    bool written = false;
    QString failure;
    explicit operator bool() const { return written; }
};

// Replaces the file at path with the text in ANSI, nothing before or after it.
// The text goes to a temporary file beside the target that is then renamed
// into place, so a write that fails leaves the old file as it was.
FileWrite WriteTextFile(const QString& path, const QString& text);
// The same for bytes written as they are.
FileWrite WriteBytesFile(const QString& path, const QByteArray& bytes);
