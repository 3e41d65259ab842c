#include "results/modFileHandling.h"

#include "platform/runtime.h"

#include <QSaveFile>

namespace {

// A full disk or a size limit shows first as a short count, and the system
// says why only when asked to write the rest; so the rest is written again
// until every byte is out or a write fails with its reason. commit() alone
// would miss a write cut short in the final flush.
bool WriteEveryByte(QSaveFile& file, const QByteArray& bytes)
{
    for (qint64 done = 0; done < bytes.size();) {
        const qint64 written = file.write(bytes.constData() + done, bytes.size() - done);
        if (written <= 0) return false;
        done += written;
    }
    for (qint64 left = file.bytesToWrite(); !file.flush(); left = file.bytesToWrite())
        if (file.bytesToWrite() == left) return false;
    return true;
}

}  // namespace

FileWrite WriteTextFile(const QString& path, const QString& text)
{
    return WriteBytesFile(path, platform::ToAnsi(text));
}

FileWrite WriteBytesFile(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return {false, file.errorString()};
    if (!WriteEveryByte(file, bytes)) {
        const QString reason = file.errorString();  // cancelling puts its own text in its place
        file.cancelWriting();
        return {false, reason};
    }
    if (!file.commit()) return {false, file.errorString()};
    return {true, {}};
}
