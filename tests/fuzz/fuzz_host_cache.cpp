// Any cache.dat, whole records or not, loads without fault, and saving what
// was loaded gives back the very same bytes.
#include "resolution/host_cache.h"

#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cache.dat"));
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
        file.write(input);
    }
    HostCache cache;
    LoadHostCache(cache, path);
    if (qsizetype(cache.count()) != input.size() / HostCache::kRecordLength) std::abort();
    SaveHostCache(cache, path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.readAll() != input) std::abort();
    return 0;
}
