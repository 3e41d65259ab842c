/*
 * Checks the CSV, JSON and text exports of a results list and the Save command that writes them. A
 * fixture fills a ListView with awkward host names and every kind of status, stamps each row a
 * second apart, and hands it out as a ReportSource. Tests read the exports back, CSV through an
 * independent parser and JSON through QJsonDocument, and compare them with the rows. Others fix
 * the local zone through TZ, choose a save format from a typed name and filter, stub the file
 * chooser, and rerun one test in child processes under other locales.
 */
#include "platform/gui/file_dialog.h"
#include "platform/gui/list_view.h"
#include "resolution/host_cache.h"
#include "results/export.h"
#include "window/saved_results.h"
#include "window/results_list.h"
#include "window/trace_rows.h"
#include "simulated_network.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimeZone>
#include <atomic>
#include <ctime>
#include <gtest/gtest.h>

namespace {

// RFC 4180 read back independently of the writer: quoted fields may hold
// commas, doubled quotes and line breaks; records end in CR LF.
std::vector<QStringList> ParseCsv(const QString& text)
{
    std::vector<QStringList> records;
    QStringList record;
    QString field;
    // A small state machine over the text. Inside quotes, commas and CR LF are data and a doubled
    // quote stands for one quote. Outside quotes, a comma ends a field, CR LF ends a record, and a
    // lone CR is kept as data.
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            // The ++i appends the second quote of the pair and skips it, so two quotes inside a
            // quoted field read back as one.
            if (c == u'"' && i + 1 < text.size() && text[i + 1] == u'"') field += text[++i];
            else if (c == u'"') quoted = false;
            else field += c;
        } else if (c == u'"') {
            quoted = true;
        } else if (c == u',') {
            record << field;
            field.clear();
        } else if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
            record << field;
            records.push_back(record);
            record.clear();
            field.clear();
            ++i;
        } else {
            field += c;
        }
    }
    // Text after the last CR LF is left in field or record. For example, a,b with no CR LF leaves
    // a in record and b in field, and that is reported.
    EXPECT_TRUE(field.isEmpty() && record.isEmpty()) << "last record not ended by CR LF";
    return records;
}

// One expected row: the four texts put in the list, the protocol stamped on it, the rtt the
// exports should read from the time text (none for failures and messages), and the expected
// status.
struct Row {
    QString first, address, host, time;
    const char* protocol;
    std::optional<double> rtt;
    const char* status;
};

// A multi-ping list with awkward host names and every kind of row.
class Export : public ::testing::Test {
protected:
    ListView lvTrace;
    QString targetHostName = QStringLiteral("odd, \"quoted\" host");
    QString targetAddress = QStringLiteral("192.0.2.10");
    // 14:05:09.250 at UTC+01:00 is 13:05:09.250 UTC. Row i is stamped i seconds later.
    const QDateTime firstStamp = QDateTime(QDate(2026, 12, 13), QTime(14, 5, 9, 250), QTimeZone(3600));
    // The last two rows have a blank address and time and must export with status message. The
    // empty protocol of Done must become a JSON null.
    const std::vector<Row> rows = {
        {"14:05:09", "192.0.2.10", "plain.example", "12.50ms", "ICMP", 12.5, "ok"},
        {"14:05:10", "192.0.2.10", "comma,host", "(no response)", "ICMP", std::nullopt, "no response"},
        {"14:05:11", "192.0.2.10", "say \"hi\"", "(probe failed)", "UDP", std::nullopt, "probe failed"},
        {"14:05:12", "192.0.2.10", "two\r\nlines", "458.00ms", "UDP", 458, "ok"},
        {"14:05:13", "192.0.2.10", QString::fromUtf8("caf\u00e9.\u4e2d.example"), "0.03ms", "UDP", 0.03, "ok"},
        // as an ICMP trace shows it: the user's decimal point
        {"3", "192.0.2.3", "  spaced  ", "12" + QLocale::system().decimalPoint() + "00ms", "ICMP", 12, "ok"},
        {"Host Unreachable!", " ", "", " ", "UDP", std::nullopt, "message"},
        {"Done", " ", "", " ", "", std::nullopt, "message"},
    };

    Export()
    {
        lvTrace.setHeaderLabels({"Time", "IP", "Host", "Time"});
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row& r = rows[i];
            auto* item = lvTrace.AddRow({r.first, r.address, r.host, r.time});
            StampRow(*item, {firstStamp.addSecs(qint64(i)), r.protocol});
        }
    }
    ReportSource source() const { return {QStringLiteral("Multi Ping"), lvTrace, targetHostName, targetAddress}; }
};

TEST_F(Export, CsvReadsBackRowForRow)
{
    const QByteArray bytes = BuildCsv(source());
    const auto records = ParseCsv(QString::fromUtf8(bytes));
    ASSERT_EQ(records.size(), rows.size() + 1);
    EXPECT_EQ(records[0], (QStringList{"timestamp", "first_column", "address", "host", "rtt_ms", "status", "protocol",
                                       "target_host", "target_address"}));
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        const QStringList& record = records[i + 1];
        SCOPED_TRACE(r.first.toStdString());
        ASSERT_EQ(record.size(), 9);
        EXPECT_EQ(QDateTime::fromString(record[0], Qt::ISODateWithMs), firstStamp.addSecs(qint64(i)));
        EXPECT_EQ(record[1], r.first);
        EXPECT_EQ(record[2], r.address);
        EXPECT_EQ(record[3], r.host);
        // Compared as numbers, so 12.50ms in the list may come back as 12.5. A row without an rtt
        // must leave the field empty.
        if (r.rtt) EXPECT_DOUBLE_EQ(record[4].toDouble(), *r.rtt);
        else EXPECT_EQ(record[4], "");
        EXPECT_EQ(record[5], r.status);
        EXPECT_EQ(record[6], r.protocol);
        EXPECT_EQ(record[7], targetHostName);
        EXPECT_EQ(record[8], targetAddress);
    }
}

// The local time zone, as the C library reads it from TZ, for as long as it lives.
class LocalZone {
public:
    explicit LocalZone(const char* zone)
    {
        qputenv("TZ", zone);
        tzset();
    }
    ~LocalZone()
    {
        if (saved_) qputenv("TZ", *saved_);
        else qunsetenv("TZ");
        tzset();
    }

private:
    // Default member initializers run before the constructor body, so saved_ holds TZ as it was
    // before the constructor replaced it.
    const std::optional<QByteArray> saved_ =
        qEnvironmentVariableIsSet("TZ") ? std::optional(qgetenv("TZ")) : std::nullopt;
};

TEST_F(Export, TimestampsCarryDateTimeAndLocalOffset)
{
    // Fixed offsets written the POSIX way (the sign is the other way round),
    // so no zone database is needed: India and Newfoundland's standard times.
    const struct {
        const char* zone;
        const char* first;
    } cases[] = {{"IST-5:30", "2026-12-13T18:35:09.250+05:30"}, {"NST+3:30", "2026-12-13T09:35:09.250-03:30"}};
    for (const auto& c : cases) {
        // Scoped to one iteration, so TZ is restored before the next zone and after the test.
        const LocalZone zone(c.zone);
        const auto records = ParseCsv(QString::fromUtf8(BuildCsv(source())));
        EXPECT_EQ(records[1][0], c.first) << c.zone;
        const QJsonArray json = QJsonDocument::fromJson(BuildJson(source(), nullptr)).object()["rows"].toArray();
        EXPECT_EQ(json[0]["timestamp"].toString(), c.first) << c.zone;
    }
}

TEST_F(Export, JsonReadsBackRowForRowWithTheStatistics)
{
    // Answered and no-response count as sent: 2 sent, 1 lost, 50 percent loss. The probe failure
    // is counted apart, and its 9999 and the lost probe's never reach the average or mdev, which
    // come from the single 12.5 ms answer.
    PingStatistics statistics;
    statistics.Add(PingStatus::Answered, 12.5);
    statistics.Add(PingStatus::NoResponse, 9999);
    statistics.Add(PingStatus::ProbeFailed, 9999);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(BuildJson(source(), &statistics), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    const QJsonObject root = document.object();
    EXPECT_EQ(root["title"].toString(), "Multi Ping");
    EXPECT_EQ(root["first_column_header"].toString(), "Time");
    EXPECT_EQ(root["target_host"].toString(), targetHostName);

    const QJsonArray records = root["rows"].toArray();
    ASSERT_EQ(size_t(records.size()), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        const QJsonObject record = records[qsizetype(i)].toObject();
        SCOPED_TRACE(r.first.toStdString());
        EXPECT_EQ(QDateTime::fromString(record["timestamp"].toString(), Qt::ISODateWithMs), firstStamp.addSecs(qint64(i)));
        EXPECT_EQ(record["first_column"].toString(), r.first);
        EXPECT_EQ(record["address"].toString(), r.address);
        EXPECT_EQ(record["host"].toString(), r.host);
        // A row without an rtt must carry rtt_ms as an explicit JSON null. The const operator[]
        // returns Undefined for a missing key, and isNull is false for Undefined.
        if (r.rtt) EXPECT_DOUBLE_EQ(record["rtt_ms"].toDouble(), *r.rtt);
        else EXPECT_TRUE(record["rtt_ms"].isNull());
        EXPECT_EQ(record["status"].toString(), r.status);
        if (*r.protocol) EXPECT_EQ(record["protocol"].toString(), r.protocol);
        else EXPECT_TRUE(record["protocol"].isNull());
        EXPECT_EQ(record["target_address"].toString(), targetAddress);
    }

    const QJsonObject stats = root["statistics"].toObject();
    EXPECT_EQ(stats["sent"].toInt(), 2);
    EXPECT_EQ(stats["answered"].toInt(), 1);
    EXPECT_EQ(stats["lost"].toInt(), 1);
    EXPECT_DOUBLE_EQ(stats["loss_percent"].toDouble(), 50);
    EXPECT_EQ(stats["probe_failed"].toInt(), 1);
    EXPECT_DOUBLE_EQ(stats["rtt_ms"]["avg"].toDouble(), 12.5);
    EXPECT_DOUBLE_EQ(stats["rtt_ms"]["mdev"].toDouble(), 0);
}

TEST_F(Export, JsonOfATraceHasNoStatistics)
{
    const QJsonObject root = QJsonDocument::fromJson(BuildJson(source(), nullptr)).object();
    // By the same rule, statistics must be present as null, not left out, when no statistics are
    // passed.
    EXPECT_TRUE(root["statistics"].isNull());
}

// A recognised extension, in any letter case, picks the format and leaves the name alone. Without
// one, the filter picks the format and its extension is appended. An unknown extension such as
// .log, or a bare trailing dot, is kept and the filter decides. A dot in a directory name is not
// an extension.
TEST(SaveFormatChoice, TheTypedExtensionWinsElseTheFilter)
{
    struct Case {
        const char* typed;
        const QString& filter;
        SaveFormat format;
        const char* saved;
    } cases[] = {
        {"/d/a.csv", kTextReportFilter, SaveFormat::Csv, "/d/a.csv"},
        {"/d/a.JSON", kTextReportFilter, SaveFormat::Json, "/d/a.JSON"},
        {"/d/a.json", kCsvFilter, SaveFormat::Json, "/d/a.json"},
        {"/d/a.txt", kCsvFilter, SaveFormat::TextReport, "/d/a.txt"},
        {"/d/a.", kCsvFilter, SaveFormat::Csv, "/d/a."},
        {"/d/a", kTextReportFilter, SaveFormat::TextReport, "/d/a.txt"},
        {"/d/a", kCsvFilter, SaveFormat::Csv, "/d/a.csv"},
        {"/d/a", kJsonFilter, SaveFormat::Json, "/d/a.json"},
        {"/d/a.log", kJsonFilter, SaveFormat::Json, "/d/a.log"},  // an extension of no format: the filter decides
        {"/d/a.log", kTextReportFilter, SaveFormat::TextReport, "/d/a.log"},
        {"/d.v2/a", kCsvFilter, SaveFormat::Csv, "/d.v2/a.csv"},
    };
    for (const Case& c : cases) {
        QString name = c.typed;
        EXPECT_EQ(ChooseSaveFormat(name, c.filter), c.format) << c.typed;
        EXPECT_EQ(name, c.saved) << c.typed;
    }
}

// The Save command with a chooser standing in for the dialog.
class SaveAs : public Export {
protected:
    MessageBoxRecorder boxes;
    QTemporaryDir dir;
    platform::SaveDialogRequest dialog;
    void SaveAnswering(const QString& name, const QString& filter)
    {
        // The chooser captures name and filter by reference, which holds only during this call.
        // Clearing it afterwards keeps a later Save from calling a lambda whose references are
        // gone.
        platform::SetSaveFileChooser([&](platform::SaveDialogRequest& request) {
            request.selectedFilter = filter;
            return name;
        });
        SaveResultsWithDialog(nullptr, dialog, source());
        platform::SetSaveFileChooser({});
    }
    QByteArray Read(const QString& name)
    {
        QFile file(dir.filePath(name));
        // A missing file reads as <missing>, so a failed save shows up plainly instead of
        // comparing as empty.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
};

TEST_F(SaveAs, EachFormatByNameOrFilter)
{
    // The typed .csv wins over the text filter. The bare names get .json and .txt from their
    // filters, and the text report is compared in the form platform::ToAnsi gives it.
    SaveAnswering(dir.filePath("typed.csv"), kTextReportFilter);
    SaveAnswering(dir.filePath("chosen"), kJsonFilter);
    SaveAnswering(dir.filePath("report"), kTextReportFilter);
    EXPECT_EQ(Read("typed.csv"), BuildCsv(source()));
    EXPECT_EQ(Read("chosen.json"), BuildJson(source(), nullptr));
    EXPECT_EQ(Read("report.txt"), platform::ToAnsi(BuildResultsReport(source())));
    EXPECT_TRUE(boxes.messages.empty());
}

TEST_F(SaveAs, AFailedWriteIsReportedAsTheReportsIs)
{
    // A regular file named blocked makes blocked/out unopenable with ENOTDIR, whose text ends each
    // message. The extension is appended before the attempt, so the messages name out.csv and
    // out.json.
    QFile blocker(dir.filePath("blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    for (const QString& filter : {kCsvFilter, kJsonFilter}) SaveAnswering(dir.filePath("blocked/out"), filter);
    ASSERT_EQ(boxes.messages.size(), 2u);
    EXPECT_EQ(boxes.messages[0].text,
              "The results could not be saved to " + dir.filePath("blocked/out.csv") + ": Not a directory.");
    EXPECT_EQ(boxes.messages[1].text,
              "The results could not be saved to " + dir.filePath("blocked/out.json") + ": Not a directory.");
}

// An ICMP trace over a scripted network shows its times with the user's
// decimal point; the exports read the same numbers back whatever the locale.
// The decimal point the list must show can be given in the environment.
TEST(ExportInTheUsersLocale, AnIcmpTracesTimesReadBack)
{
    ScriptedNameService dns;
    MessageBoxRecorder boxes;
    SimulatedNetwork network({{Answering("192.0.2.1", 12)}, Answering("192.0.2.50", 250)});
    HostCache cache;
    ListView lvTrace;
    lvTrace.setHeaderLabels({"Hop", "IP", "Host", "Time"});
    ResultsList list{lvTrace, cache};
    TraceRows rows(list, tracing::Protocol::Icmp);
    const std::atomic<bool> abort{false};
    tracing::RunTrace(network, {tracing::Protocol::Icmp, "192.0.2.50", 30, 16}, rows, abort);
    ASSERT_EQ(lvTrace.topLevelItemCount(), 3);
    // With the variable unset, the current system locale decides, so one test body serves both
    // this process and the Arabic and Persian copies.
    const QString point = qEnvironmentVariable("HOPSCAN_TEST_DECIMAL_POINT", QLocale::system().decimalPoint());
    ASSERT_EQ(lvTrace.topLevelItem(0)->text(3), "12" + point + "00ms");

    const QString host, address;
    const ReportSource source{QStringLiteral("Trace Route"), lvTrace, host, address};
    const auto csv = ParseCsv(QString::fromUtf8(BuildCsv(source)));
    const QJsonArray json = QJsonDocument::fromJson(BuildJson(source, nullptr)).object()["rows"].toArray();
    ASSERT_EQ(csv.size(), 4u);
    ASSERT_EQ(json.size(), 3);
    for (int row = 0; row < 2; ++row) {
        const double milliseconds = row == 0 ? 12 : 250;
        // QString::number uses the C locale and the shortest form, so the values must be written
        // as 12 and 250 whatever decimal point the list showed.
        EXPECT_EQ(csv[size_t(row) + 1][4], QString::number(milliseconds)) << row;
        EXPECT_EQ(csv[size_t(row) + 1][5], "ok") << row;
        EXPECT_EQ(json[row]["rtt_ms"].toDouble(), milliseconds) << row;
        EXPECT_EQ(json[row]["status"].toString(), "ok") << row;
    }
}

// Arabic and Persian write U+066B as the decimal point. The system locale is
// read once per process, so the test above runs again in a copy of this
// program started in each of them.
TEST(ExportInTheUsersLocale, ArabicAndPersianDecimalPointsReadBack)
{
    const QString test = QStringLiteral("ExportInTheUsersLocale.AnIcmpTracesTimesReadBack");
    for (const char* locale : {"ar_EG.UTF-8", "fa_IR.UTF-8"}) {
        QProcess copy;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LC_ALL", locale);
        environment.insert("HOPSCAN_TEST_DECIMAL_POINT", QString(QChar(0x066B)));
        copy.setProcessEnvironment(environment);
        copy.setProcessChannelMode(QProcess::MergedChannels);
        copy.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=" + test});
        ASSERT_TRUE(copy.waitForFinished(60000)) << locale;
        const QString output = QString::fromUtf8(copy.readAll());
        EXPECT_EQ(copy.exitCode(), 0) << locale << "\n" << output.toStdString();
        // Exit code 0 alone would also come from a filter that matched no test, so the OK line
        // shows the test really ran and passed.
        EXPECT_TRUE(output.contains("[       OK ] " + test)) << locale << "\n" << output.toStdString();
    }
}

}  // namespace
