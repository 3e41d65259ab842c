/*
 * Keeps reverse-lookup results: IPv4 entries in a 1-based vector that is written to and read from
 * cache.dat as fixed 280-byte records, and IPv6 entries in a hash held only in memory. A hash from
 * the trimmed address to its first index makes lookups direct, and index 0 means none.
 * CachedHostName and RememberHostName split a lookup so the slow reverse lookup can run between
 * them, and LookupCachedHostName chains the two.
 */
#include "resolution/host_cache.h"

#include "platform/runtime.h"
#include "resolution/modIP_DomainsAPI.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtEndian>
#include <cstring>

namespace {

// Layout: name at bytes 0–254, address at 255–269, the double Created at 270–277, the int16
// UnresolvedHits at 278–279, for 280 bytes in all.
constexpr int kCreatedOffset = 270;
constexpr int kHitsOffset = 278;

// A fixed-length text field: cut to its length or padded on the right with spaces.
QString FixedText(const QString& text, int length)
{
    // For example, "abc" with length 5 becomes "abc  ".
    return text.left(length).leftJustified(length, QLatin1Char(' '));
}

// Only the space character counts, not tabs or other white space.
QString TrimSpaces(const QString& text)
{
    // For example, "  a b  " gives "a b", with inner spaces kept.
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && text[first] == QLatin1Char(' ')) ++first;
    while (last > first && text[last - 1] == QLatin1Char(' ')) --last;
    return text.mid(first, last - first);
}

// Directories of installed software, writable to root alone, where a cache
// file has no place. Links are resolved first (/bin is often a link to /usr/bin).
bool IsSystemDirectory(const QFileInfo& directory)
{
    QString path = directory.canonicalFilePath();
    // A path that does not exist has no canonical form, so the cleaned absolute path is checked
    // instead.
    if (path.isEmpty()) path = QDir::cleanPath(directory.absoluteFilePath());
    for (const char* root : {"/usr", "/opt", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        const QString top = QLatin1String(root);
        // The trailing slash keeps a name such as /optional from matching /opt.
        if (path == top || path.startsWith(top + QLatin1Char('/'))) return true;
    }
    return false;
}

double TodayAsDayNumber()
{
    return double(QDate(1899, 12, 30).daysTo(QDate::currentDate()));
}

}  // namespace

HostCache::HostCache()
{
    clear();
}

void HostCache::clear()
{
    // A default entry fills index 0, so count() is 0 and find's 0 can mean "not found". The IPv6
    // names are not touched.
    entries_.assign(1, HostCacheEntry{});
    firstIndexOfAddress_.clear();
}

void HostCache::append(HostCacheEntry entry)
{
    entries_.push_back(std::move(entry));
    // The first entry of an address answers for it; later duplicates are never reached.
    const QString key = TrimSpaces(entries_.back().Address);
    // After push_back, count() is the new entry's index; appending to an empty cache stores index
    // 1.
    if (!firstIndexOfAddress_.contains(key)) firstIndexOfAddress_.insert(key, count());
}

int HostCache::find(const QString& address) const
{
    // The address must be trimmed and lower-case to match a key.
    return firstIndexOfAddress_.value(address, 0);
}

HostCacheEntry* HostCache::findIpv6(const QString& address)
{
    const auto found = ipv6Entries_.find(address);
    return found == ipv6Entries_.end() ? nullptr : &found.value();
}

void HostCache::rememberIpv6(HostCacheEntry entry)
{
    const QString key = entry.Address;
    ipv6Entries_.insert(key, std::move(entry));
}

QString HostCacheFilePath()
{
    return HostCacheFilePathFor(platform::ExecutableDirectory());
}

QString HostCacheFilePathFor(const QString& executableDirectory)
{
    const QFileInfo besideExecutable(executableDirectory);
    // The directory must be writable and outside the system trees; otherwise the per-user location
    // is used.
    if (besideExecutable.isWritable() && !IsSystemDirectory(besideExecutable))
        return executableDirectory + QStringLiteral("/cache.dat");
    const QString userData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // The directory is created so the file can be made there; the result is not checked.
    QDir().mkpath(userData);
    return userData + QStringLiteral("/cache.dat");
}

QByteArray EncodeHostCacheRecord(const HostCacheEntry& entry)
{
    // Zero-filled first, so fields shorter than their width end in zero bytes.
    QByteArray record(HostCache::kRecordLength, '\0');
    const QByteArray name = platform::ToAnsi(entry.HostName).left(HostCacheEntry::kHostNameLength);
    const QByteArray address = platform::ToAnsi(entry.Address).left(HostCacheEntry::kAddressLength);
    std::memcpy(record.data(), name.constData(), size_t(name.size()));
    std::memcpy(record.data() + HostCacheEntry::kHostNameLength, address.constData(),
                size_t(address.size()));
    // Both numbers are little-endian, at fixed offsets.
    qToLittleEndian(entry.Created, record.data() + kCreatedOffset);
    qToLittleEndian(entry.UnresolvedHits, record.data() + kHitsOffset);
    return record;
}

std::optional<HostCacheEntry> DecodeHostCacheRecord(std::span<const char> record)
{
    if (record.size() != size_t(HostCache::kRecordLength)) return std::nullopt;
    HostCacheEntry entry;
    // The whole fixed-width field is read, padding included; callers trim spaces later.
    entry.HostName = platform::FromAnsi(QByteArray(record.data(), HostCacheEntry::kHostNameLength));
    entry.Address = platform::FromAnsi(
        QByteArray(record.data() + HostCacheEntry::kHostNameLength, HostCacheEntry::kAddressLength));
    entry.Created = qFromLittleEndian<double>(record.data() + kCreatedOffset);
    entry.UnresolvedHits = qFromLittleEndian<int16_t>(record.data() + kHitsOffset);
    return entry;
}

void LoadHostCache(HostCache& hostCache, const QString& path)
{
    hostCache.clear();
    platform::RecordFile file(path, HostCache::kRecordLength);
    QByteArray record;
    // A partial record at the end is not read, and stays in the file untouched.
    for (qint64 k = 1; k <= HostCache::kMaxEntries && file.read(k, record); ++k) {
        const std::optional<HostCacheEntry> entry = DecodeHostCacheRecord(record);
        if (!entry) break;
        hostCache.append(*entry);
    }
}

void SaveHostCache(const HostCache& hostCache, const QString& path)
{
    platform::RecordFile file(path, HostCache::kRecordLength);
    // Records past the last entry stay as they are: the file is never shortened.
    const int saved = std::min(hostCache.count(), HostCache::kMaxEntries);
    // Writing stops at the first failed write.
    for (int i = 1; i <= saved; ++i)
        if (!file.write(i, EncodeHostCacheRecord(hostCache.entry(i)))) return;
}

namespace {

HostCacheEntry* CachedEntry(HostCache& hostCache, const QString& addressText)
{
    if (addressText.contains(QLatin1Char(':'))) return hostCache.findIpv6(addressText);
    const int index = hostCache.find(addressText);
    // Index 0 means not found.
    return index ? &hostCache.at(index) : nullptr;
}

}  // namespace

std::optional<QString> CachedHostName(HostCache& hostCache, const QString& addressText)
{
    HostCacheEntry* entry = CachedEntry(hostCache, addressText.toLower());
    if (!entry) return std::nullopt;
    if (TrimSpaces(entry->HostName) == kUnresolvedMarker) {
        // Count the calls: hits rise 1 to 11 over eleven answers of the marker. The twelfth call
        // sees 11 > 10 and asks for a new lookup, and RememberHostName then resets the count.
        if (entry->UnresolvedHits > 10) return std::nullopt;
        ++entry->UnresolvedHits;
    }
    return TrimSpaces(entry->HostName);
}

QString RememberHostName(HostCache& hostCache, const QString& addressText, const QString& foundName)
{
    const QString address = addressText.toLower();
    const QString hostName = FixedText(foundName, HostCacheEntry::kHostNameLength);
    // A known address is updated in place, keeping its Created day.
    if (HostCacheEntry* cached = CachedEntry(hostCache, address)) {
        cached->HostName = hostName;
        cached->UnresolvedHits = 0;
        return TrimSpaces(hostName);
    }
    HostCacheEntry entry;
    entry.HostName = hostName;
    entry.Created = TodayAsDayNumber();
    if (address.contains(QLatin1Char(':'))) {
        entry.Address = address;
        hostCache.rememberIpv6(entry);
    } else {
        // IPv4 addresses are padded to the record's field, while append's key trims them; IPv6
        // text is kept unpadded.
        entry.Address = FixedText(address, HostCacheEntry::kAddressLength);
        hostCache.append(entry);
    }
    return TrimSpaces(hostName);
}

QString LookupCachedHostName(HostCache& hostCache, QString addressText, bool keepSession)
{
    if (std::optional<QString> cached = CachedHostName(hostCache, addressText)) return *cached;
    return RememberHostName(hostCache, addressText, ReverseLookupHost(addressText.toLower(), keepSession));
}
