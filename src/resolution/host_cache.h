#pragma once
// Remembered reverse lookups, kept in cache.dat as fixed 280-byte records.

#include <QHash>
#include <QString>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

struct HostCacheEntry {
    static constexpr int kHostNameLength = 255;
    static constexpr int kAddressLength = 15;

    QString HostName;  // exactly kHostNameLength characters once stored
    QString Address;   // exactly kAddressLength characters once stored
    double Created = 0;  // day number, days since 1899-12-30
    int16_t UnresolvedHits = 0;
};

// Entries 1..n in the order they were made; element 0 is never used.
class HostCache {
public:
    static constexpr int kMaxEntries = 32767;
    static constexpr int kRecordLength = 280;

    HostCache();
    int count() const { return int(entries_.size()) - 1; }
    const HostCacheEntry& entry(int index) const { return entries_[size_t(index)]; }

    void clear();
    void append(HostCacheEntry entry);
    // Index of the first entry answering for the (lower-case) address, or 0.
    int find(const QString& address) const;
    HostCacheEntry& at(int index) { return entries_[size_t(index)]; }

    // IPv6 addresses do not fit cache.dat's 15-character field: their names
    // are kept here, in memory only, for as long as the window runs.
    HostCacheEntry* findIpv6(const QString& address);
    void rememberIpv6(HostCacheEntry entry);

private:
    std::vector<HostCacheEntry> entries_;
    QHash<QString, int> firstIndexOfAddress_;
    QHash<QString, HostCacheEntry> ipv6Entries_;
};

// Where cache.dat lives: beside the executable, or in the per-user data
// directory when the executable's directory cannot be written or is a
// system directory (under /usr, /opt, /bin, /sbin or /lib), which a program
// run as root could otherwise litter.
QString HostCacheFilePath();
QString HostCacheFilePathFor(const QString& executableDirectory);

void LoadHostCache(HostCache& hostCache, const QString& path = HostCacheFilePath());
void SaveHostCache(const HostCache& hostCache, const QString& path = HostCacheFilePath());
// The host name of a dotted or IPv6 address, from the cache or else looked up
// and remembered (IPv4 in cache.dat's records, IPv6 in memory).
QString LookupCachedHostName(HostCache& hostCache, QString addressText, bool keepSession);
// Its two halves, for a caller that looks names up on another thread: the
// cache's answer, or nothing when the address is to be looked up (first seen,
// or an unresolved one due for another try); and a name so found, remembered
// and given back as the cache gives it.
std::optional<QString> CachedHostName(HostCache& hostCache, const QString& addressText);
QString RememberHostName(HostCache& hostCache, const QString& addressText, const QString& foundName);

// One record of cache.dat, byte for byte. Decoding gives nothing unless it is
// handed exactly one record's bytes.
QByteArray EncodeHostCacheRecord(const HostCacheEntry& entry);
std::optional<HostCacheEntry> DecodeHostCacheRecord(std::span<const char> record);
