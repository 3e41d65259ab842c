#pragma once
// Process services that the network and GUI parts share: clocks, ANSI text,
// the executable's directory and random-access record files.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cstdint>
#include <functional>

namespace platform {

// ANSI text: one byte per character (Latin-1); a character without a byte becomes "?".
QByteArray ToAnsi(const QString& text);
QString FromAnsi(const QByteArray& bytes);
QString FromAnsi(const char* bytes);

// Directory of the running executable, without a trailing separator.
QString ExecutableDirectory();

// Seconds from an arbitrary fixed point, never going back (for durations).
double MonotonicSeconds();

// Test seam for the monotonic clock; an empty function restores the real one.
void SetMonotonicClock(std::function<double()> clock);

// Random-access file of fixed-length records, numbered from 1, opened for
// reading and writing and created when missing (readable by its owner only).
// It is used only when it is a regular file owned by the running user and the
// path itself is no symbolic link; otherwise it stays closed.
class RecordFile {
public:
    RecordFile(const QString& path, int recordLength);
    bool isOpen() const;
    // Reads record k; false when the file does not hold a whole record there.
    bool read(qint64 recordNumber, QByteArray& record);
    bool write(qint64 recordNumber, const QByteArray& record);

private:
    QFile file_;
    int recordLength_;
};

}  // namespace platform
