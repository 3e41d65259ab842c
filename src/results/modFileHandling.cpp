#include "results/modFileHandling.h"

#include "platform/runtime.h"

#include <QSaveFile>

bool WriteTextFile(const QString& path, const QString& text)
{
    return WriteBytesFile(path, platform::ToAnsi(text));
}

bool WriteBytesFile(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    // commit() alone misses a write cut short in its final flush (a full
    // disk), so every byte is seen out before the file is put in place.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}
