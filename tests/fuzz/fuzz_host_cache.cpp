// Any cache.dat, whole records or not, up to a full cache and past it, loads
// without fault; saving what was loaded gives back the very same bytes; and
// every address the records hold is answered through the cache's address index
// as a search of the records in file order would answer it.
#include "platform/messages.h"
#include "platform/runtime.h"
#include "platform/net/winsock.h"
#include "resolution/host_cache.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdlib>

namespace {

// Nothing leaves the process: no name resolves, no address has a name.
class NoNames final : public winsock::NameService {
public:
    std::vector<uint32_t> AddressesOf(const std::string&) override { return {}; }
    std::optional<std::string> NameOf(uint32_t) override { return std::nullopt; }
};

void Check(bool condition)
{
    if (!condition) std::abort();
}

// The cache's rule for stored texts: only the space character is trimmed.
QString WithoutSpaces(QString text)
{
    while (text.startsWith(QLatin1Char(' '))) text.remove(0, 1);
    while (text.endsWith(QLatin1Char(' '))) text.chop(1);
    return text;
}

// Two bytes 0xFF before at least one whole record: the rest is repeated up to
// one record past a full cache, so that short inputs reach the limit too. A
// full cache is slow to write; the marker keeps the fuzzer from spending all
// its runs there before it has tried the short inputs.
QByteArray FileBytes(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const QByteArray marker(2, char(0xFF));
    if (!input.startsWith(marker) || input.size() < marker.size() + HostCache::kRecordLength) return input;
    const QByteArray pattern = input.mid(marker.size());
    const qsizetype full = qsizetype(HostCache::kMaxEntries + 1) * HostCache::kRecordLength;
    QByteArray tiled;
    tiled.reserve(full);
    while (tiled.size() < full) tiled += pattern;
    tiled.truncate(full);
    return tiled;
}

void LookUpEveryStoredAddress(HostCache& cache)
{
    // First index of each stored address, as a search in file order finds it.
    QHash<QString, int> first;
    for (int i = cache.count(); i >= 1; --i) first[WithoutSpaces(cache.entry(i).Address)] = i;

    const QList<QString> stored = first.keys();
    for (const QString& address : stored) {
        const QString asked = address.toLower();
        const int expected = first.value(asked, 0);
        const int countBefore = cache.count();
        const QString name = LookupCachedHostName(cache, address, false);
        if (asked.contains(QLatin1Char(':'))) {
            // An IPv6 address's name is kept in memory only, never in the file's list.
            Check(cache.count() == countBefore);
            continue;
        }
        if (expected == 0) {
            // Not stored in lower case: a miss, answered and appended.
            Check(cache.count() == countBefore + 1);
            first.insert(WithoutSpaces(cache.entry(cache.count()).Address), cache.count());
            continue;
        }
        Check(cache.count() == countBefore);
        Check(name == WithoutSpaces(cache.entry(expected).HostName));
    }
    Check(winsock::SessionCount() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // In memory where the machine offers it: a full cache is written twice a run.
    static QTemporaryDir dir(QDir(QStringLiteral("/dev/shm")).exists()
                                 ? QStringLiteral("/dev/shm/fuzz_host_cache-XXXXXX")
                                 : QDir::tempPath() + QStringLiteral("/fuzz_host_cache-XXXXXX"));
    static NoNames names;
    static const bool quiet = [] {
        winsock::SetNameService(&names);
        platform::SetMessageBoxHandler([](const QString&, platform::MessageIcon) {});
        return true;
    }();
    (void)quiet;

    const QString path = dir.filePath(QStringLiteral("cache.dat"));
    const QByteArray input = FileBytes(data, size);
    QFile::remove(path);
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) std::abort();
        file.write(input);
    }
    HostCache cache;
    LoadHostCache(cache, path);
    Check(qsizetype(cache.count()) ==
          std::min<qsizetype>(input.size() / HostCache::kRecordLength, HostCache::kMaxEntries));
    SaveHostCache(cache, path);
    {
        QFile file(path);
        Check(file.open(QIODevice::ReadOnly) && file.readAll() == input);
    }
    LookUpEveryStoredAddress(cache);
    return 0;
}
