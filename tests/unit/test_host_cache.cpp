#include "resolution/host_cache.h"
#include "test_support.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <gtest/gtest.h>

namespace {

// One cache.dat record built by hand, the way another run would have written it.
QByteArray Record(const char* name, const char* address, double created = 46000, int16_t hits = 0)
{
    QByteArray record = QByteArray(name).leftJustified(255, ' ') + QByteArray(address).leftJustified(15, ' ');
    char tail[10];
    qToLittleEndian(created, tail);
    qToLittleEndian(hits, tail + 8);
    return record + QByteArray(tail, 10);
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
    entry.HostName = QString("gw.test").leftJustified(255, ' ');
    entry.Address = QString("192.0.2.1").leftJustified(15, ' ');
    entry.Created = 46000;
    entry.UnresolvedHits = 7;
    const QByteArray bytes = EncodeHostCacheRecord(entry);
    EXPECT_EQ(bytes, Record("gw.test", "192.0.2.1", 46000, 7));
    EXPECT_EQ(bytes.size(), 280);
    EXPECT_EQ(QByteArray::fromHex("000000000076e640"), bytes.mid(270, 8));  // 46000.0 little-endian
    EXPECT_EQ(EncodeHostCacheRecord(DecodeHostCacheRecord(bytes)), bytes);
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
    writeFile(Record("one.test", "192.0.2.1") + tail);  // 300 bytes
    LoadHostCache(cache, path);
    ASSERT_EQ(cache.count(), 1);
    SaveHostCache(cache, path);
    EXPECT_EQ(readFile(), Record("one.test", "192.0.2.1") + tail);
}

TEST_F(HostCacheTest, RoundTripsByteForByte)
{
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
    EXPECT_EQ(cache.entry(1).Created, double(QDate(1899, 12, 30).daysTo(QDate::currentDate())));
}

TEST_F(HostCacheTest, UnresolvedIsServedElevenTimesThenLookedUpAgain)
{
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
    EXPECT_EQ(cache.count(), 3);

    const QString upper = "1.2.3.ABC";
    LookupCachedHostName(cache, upper, false);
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
        three.append(DecodeHostCacheRecord(Record(QByteArray("new") + char('0' + i),
                                                  QByteArray("198.51.100.") + char('0' + i))));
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
    cache.append(DecodeHostCacheRecord(Record("a.test", "192.0.2.1")));
    SaveHostCache(cache, nowhere);  // must simply return
    EXPECT_FALSE(QFile::exists(nowhere));
}

TEST_F(HostCacheTest, FullCacheKeepsAnsweringButFileStopsAtLimit)
{
    for (int i = 0; i < HostCache::kMaxEntries; ++i)
        cache.append(DecodeHostCacheRecord(Record("h", QByteArray::number(i))));
    EXPECT_EQ(LookupCachedHostName(cache, "192.0.2.77", false), "*");
    EXPECT_EQ(LookupCachedHostName(cache, "192.0.2.77", false), "*");
    EXPECT_EQ(dns.reverseLookups, 1);
    SaveHostCache(cache, path);
    EXPECT_EQ(readFile().size(), qint64(HostCache::kMaxEntries) * 280);
}

}  // namespace
