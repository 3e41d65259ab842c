/*
 * Checks the host-name cache and its cache.dat file of fixed 280-byte records: a 255-byte
 * space-padded name, a 15-byte padded address, a little-endian double day count and a
 * little-endian 16-bit hit count. Record builds such bytes by hand, apart from the encoder, so
 * tests can write files as another run would and compare saved files byte for byte. The fixture
 * supplies a temporary path, a scripted name service whose reverseLookups count shows when the
 * cache went to DNS, a message box recorder and an empty cache.
 */
#include "resolution/host_cache.h"
#include "test_support.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One cache.dat record built by hand, the way another run would have written it.
QByteArray Record(const char* name, const char* address, double created = 46000, int16_t hits = 0)
{
    // 255 + 15 + 8 + 2 = 280 bytes, with the two texts padded with spaces to their fixed widths.
    QByteArray record = QByteArray(name).leftJustified(255, ' ') + QByteArray(address).leftJustified(15, ' ');
    char tail[10];
    qToLittleEndian(created, tail);
    qToLittleEndian(hits, tail + 8);
    return record + QByteArray(tail, 10);
}

HostCacheEntry Decoded(const QByteArray& record)
{
    const std::optional<HostCacheEntry> entry = DecodeHostCacheRecord(record);
    EXPECT_TRUE(entry.has_value());
    // A failed decode is reported and the test goes on with an empty entry instead of stopping at
    // value().
    return entry.value_or(HostCacheEntry{});
}

class HostCacheTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path = dir.filePath("cache.dat");
    ScriptedNameService dns;
    MessageBoxRecorder boxes;
    HostCache cache;

    void writeFile(const QByteArray& bytes)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QByteArray readFile()
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

TEST_F(HostCacheTest, RecordLayoutIsByteExact)
{
    HostCacheEntry entry;
    // Entries hold the fields padded, exactly as they sit in the record.
    entry.HostName = QString("gw.test").leftJustified(255, ' ');
    entry.Address = QString("192.0.2.1").leftJustified(15, ' ');
    entry.Created = 46000;
    entry.UnresolvedHits = 7;
    const QByteArray bytes = EncodeHostCacheRecord(entry);
    EXPECT_EQ(bytes, Record("gw.test", "192.0.2.1", 46000, 7));
    EXPECT_EQ(bytes.size(), 280);
    EXPECT_EQ(QByteArray::fromHex("000000000076e640"), bytes.mid(270, 8));  // 46000.0 little-endian
    EXPECT_EQ(EncodeHostCacheRecord(*DecodeHostCacheRecord(bytes)), bytes);
}

TEST_F(HostCacheTest, DecodingTakesExactlyOneRecord)
{
    const QByteArray record = Record("gw.test", "192.0.2.1", 46000, 7);
    for (int size : {0, 1, 270, 278, 279, 281, 560}) {
        // With truncate set, leftJustified pads with x or cuts to size, so lengths around and far
        // from 280 are tried (560 is two whole records), and each must be refused.
        const QByteArray bytes = record.leftJustified(size, 'x', true);
        EXPECT_FALSE(DecodeHostCacheRecord(bytes).has_value()) << size;
    }
    // Only the span's bytes are read, not what lies beyond them in memory.
    const QByteArray twoRecords = record + Record("other.test", "192.0.2.2");
    // The span covers the first record only. The 7 hits show the first was decoded, since the
    // second has 0.
    const auto first = DecodeHostCacheRecord(std::span<const char>(twoRecords.constData(), 280));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->UnresolvedHits, 7);
}

TEST_F(HostCacheTest, MissingFileIsCreatedEmpty)
{
    LoadHostCache(cache, path);
    EXPECT_EQ(cache.count(), 0);
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_EQ(readFile().size(), 0);
}

TEST_F(HostCacheTest, PartialTrailingRecordIsIgnoredAndKept)
{
    const QByteArray tail(20, 'x');
    // 280 + 20 bytes: one whole record and a tail. Saving rewrites the record in place and leaves
    // the tail, so the file keeps all 300 bytes.
    writeFile(Record("one.test", "192.0.2.1") + tail);  // 300 bytes
    LoadHostCache(cache, path);
    ASSERT_EQ(cache.count(), 1);
    SaveHostCache(cache, path);
    EXPECT_EQ(readFile(), Record("one.test", "192.0.2.1") + tail);
}

TEST_F(HostCacheTest, RoundTripsByteForByte)
{
    // Includes a fractional day count, the * name and an empty name, each of which must survive
    // unchanged. The file is removed before saving, so the compared bytes come only from the save.
    const QByteArray file = Record("a.test", "192.0.2.1", 45000.5, 3) + Record("*", "192.0.2.2", 46001, 11) +
                            Record("", "192.0.2.3");
    writeFile(file);
    LoadHostCache(cache, path);
    ASSERT_EQ(cache.count(), 3);
    QFile::remove(path);
    SaveHostCache(cache, path);
    EXPECT_EQ(readFile(), file);
}

TEST_F(HostCacheTest, FirstOfDuplicateAddressesAnswers)
{
    writeFile(Record("first.test", "192.0.2.1") + Record("second.test", "192.0.2.1"));
    LoadHostCache(cache, path);
    // The earlier record answers, without its padding and without a reverse lookup.
    EXPECT_EQ(LookupCachedHostName(cache, "192.0.2.1", false), "first.test");
    EXPECT_EQ(dns.reverseLookups, 0);
}

TEST_F(HostCacheTest, MissIsLookedUpOnceThenServedFromCache)
{
    dns.add("gw.test", "192.0.2.1");
    EXPECT_EQ(LookupCachedHostName(cache, "192.0.2.1", false), "gw.test");
    EXPECT_EQ(LookupCachedHostName(cache, "192.0.2.1", false), "gw.test");
    EXPECT_EQ(dns.reverseLookups, 1);
    ASSERT_EQ(cache.count(), 1);
    EXPECT_EQ(cache.entry(1).Address, QString("192.0.2.1").leftJustified(15, ' '));
    EXPECT_EQ(cache.entry(1).UnresolvedHits, 0);
    // Created is today's day count from 1899-12-30, the same scale as the 46000 used in Record.
    EXPECT_EQ(cache.entry(1).Created, double(QDate(1899, 12, 30).daysTo(QDate::currentDate())));
}

TEST_F(HostCacheTest, UnresolvedIsServedElevenTimesThenLookedUpAgain)
{
    // The failed first lookup stores * with no hits. Each of the next 11 calls is served from the
    // cache and raises the count to 11. The thirteenth looks up again, which here succeeds and
    // resets the count to 0.
    EXPECT_EQ(LookupCachedHostName(cache, "192.0.2.9", false), "*");
    for (int i = 1; i <= 11; ++i) EXPECT_EQ(LookupCachedHostName(cache, "192.0.2.9", false), "*");
    EXPECT_EQ(dns.reverseLookups, 1);
    EXPECT_EQ(cache.entry(1).UnresolvedHits, 11);
    dns.add("late.test", "192.0.2.9");
    EXPECT_EQ(LookupCachedHostName(cache, "192.0.2.9", false), "late.test");  // thirteenth call
    EXPECT_EQ(dns.reverseLookups, 2);
    EXPECT_EQ(cache.entry(1).UnresolvedHits, 0);
    EXPECT_EQ(LookupCachedHostName(cache, "192.0.2.9", false), "late.test");
    EXPECT_EQ(dns.reverseLookups, 2);
}

TEST_F(HostCacheTest, InvalidAddressIsCachedEmptyWithOneMessage)
{
    EXPECT_EQ(LookupCachedHostName(cache, "255.255.255.255", false), "");
    EXPECT_EQ(LookupCachedHostName(cache, "255.255.255.255", false), "");
    EXPECT_EQ(boxes.texts(), QStringList{"String passed is an invalid IP."});
}

TEST_F(HostCacheTest, AddressTextIsLoweredAndCutToFifteen)
{
    dns.add("gw.test", "192.0.2.1");
    const QString longText = "192.000.002.001";  // 15: fits
    const QString tooLong = "0192.000.002.001";  // 16 (> 15): stored cut, never matches again
    LookupCachedHostName(cache, longText, false);
    LookupCachedHostName(cache, longText, false);
    EXPECT_EQ(cache.count(), 1);
    LookupCachedHostName(cache, tooLong, false);
    LookupCachedHostName(cache, tooLong, false);
    // The 15-character text is stored and then matched, so the count stays 1. The 16-character
    // text is stored cut to 15 and never matches itself again, so each of its two lookups adds an
    // entry: 1 + 2 = 3.
    EXPECT_EQ(cache.count(), 3);

    const QString upper = "1.2.3.ABC";
    LookupCachedHostName(cache, upper, false);
    // Entry 4 holds the lowered text, which the lowercase lookup then finds without adding an
    // entry.
    EXPECT_EQ(cache.entry(4).Address.trimmed(), "1.2.3.abc");
    const int before = cache.count();
    LookupCachedHostName(cache, "1.2.3.abc", false);
    EXPECT_EQ(cache.count(), before);
}

TEST_F(HostCacheTest, SavingFewerEntriesLeavesLaterRecords)
{
    QByteArray five;
    for (int i = 1; i <= 5; ++i)
        five += Record(QByteArray("old") + char('0' + i), QByteArray("192.0.2.") + char('0' + i));
    writeFile(five);
    HostCache three;
    for (int i = 1; i <= 3; ++i)
        three.append(Decoded(Record(QByteArray("new") + char('0' + i), QByteArray("198.51.100.") + char('0' + i))));
    // Saving three entries over five records overwrites the first three and leaves records 4 and
    // 5. Loading then gives new1 to new3, then old4 and old5.
    SaveHostCache(three, path);
    LoadHostCache(cache, path);
    ASSERT_EQ(cache.count(), 5);
    EXPECT_EQ(cache.entry(3).HostName.trimmed(), "new3");
    EXPECT_EQ(cache.entry(4).HostName.trimmed(), "old4");
}

TEST_F(HostCacheTest, UnusableFileLeavesAnEmptyCache)
{
    const QString nowhere = dir.filePath("no-such-dir/cache.dat");
    LoadHostCache(cache, nowhere);
    EXPECT_EQ(cache.count(), 0);
    cache.append(Decoded(Record("a.test", "192.0.2.1")));
    SaveHostCache(cache, nowhere);  // must simply return
    EXPECT_FALSE(QFile::exists(nowhere));
}

// Whatever is found at the cache's path that is not a plain file of this
// user is neither read nor written through.
TEST_F(HostCacheTest, OnlyARegularFileOfTheRunningUserIsUsed)
{
    const QByteArray theirs = Record("planted.test", "192.0.2.66");
    const QString target = dir.filePath("elsewhere");
    {
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(theirs);
    }
    const auto saveOneEntry = [&] {
        HostCache one;
        one.append(Decoded(Record("mine.test", "192.0.2.1")));
        SaveHostCache(one, path);
    };
    const auto readTarget = [&] {
        QFile f(target);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };

    // A symbolic link to an existing file.
    ASSERT_TRUE(QFile::link(target, path));
    // The link's target is neither loaded nor written: it still holds exactly the bytes written
    // before.
    LoadHostCache(cache, path);
    EXPECT_EQ(cache.count(), 0);
    saveOneEntry();
    EXPECT_EQ(readTarget(), theirs);
    QFile::remove(path);

    // A dangling link: following it would create its target.
    const QString absent = dir.filePath("created-through-link");
    ASSERT_TRUE(QFile::link(absent, path));
    LoadHostCache(cache, path);
    saveOneEntry();
    EXPECT_FALSE(QFileInfo::exists(absent));
    QFile::remove(path);

    // A FIFO: refused without blocking.
    ASSERT_EQ(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    // A FIFO with no writer would block an ordinary open for reading, so the test would hang here
    // if the load opened it.
    LoadHostCache(cache, path);
    EXPECT_EQ(cache.count(), 0);
    saveOneEntry();
    QFile::remove(path);

    // A regular file of another user (only root can make one here).
    if (geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
    writeFile(theirs);
    // The file is owned by 65534, not by the root user running the test, so it must be neither
    // loaded nor overwritten.
    ASSERT_EQ(chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    LoadHostCache(cache, path);
    EXPECT_EQ(cache.count(), 0);
    saveOneEntry();
    EXPECT_EQ(readFile(), theirs);
}

TEST_F(HostCacheTest, NewFileIsPrivate)
{
    LoadHostCache(cache, path);
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup |
                                                QFile::WriteGroup),
              QFile::Permissions());
}

TEST(HostCacheFile, NeverInASystemDirectoryEvenWhenWritable)
{
    const QString userData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    for (const char* system : {"/usr/lib", "/usr/local/bin", "/opt", "/bin", "/sbin", "/lib", "/usr"}) {
        // Only directories present on this machine are checked. The temporary directory below
        // shows that an ordinary writable directory is used as given.
        if (!QFileInfo(QLatin1String(system)).isDir()) continue;
        EXPECT_EQ(HostCacheFilePathFor(QLatin1String(system)), userData + "/cache.dat") << system;
    }
    QTemporaryDir writable;
    EXPECT_EQ(HostCacheFilePathFor(writable.path()), writable.path() + "/cache.dat");
}

TEST_F(HostCacheTest, FullCacheKeepsAnsweringButFileStopsAtLimit)
{
    for (int i = 0; i < HostCache::kMaxEntries; ++i)
        cache.append(Decoded(Record("h", QByteArray::number(i))));
    EXPECT_EQ(LookupCachedHostName(cache, "192.0.2.77", false), "*");
    EXPECT_EQ(LookupCachedHostName(cache, "192.0.2.77", false), "*");
    // With kMaxEntries entries already held, a new address is still looked up once and then
    // answered from memory. Yet the saved file holds only kMaxEntries records of 280 bytes.
    EXPECT_EQ(dns.reverseLookups, 1);
    SaveHostCache(cache, path);
    EXPECT_EQ(readFile().size(), qint64(HostCache::kMaxEntries) * 280);
}

}  // namespace
