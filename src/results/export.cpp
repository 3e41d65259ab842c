/*
 * Turns a ResultsTable into CSV or JSON bytes and picks the save format from a file name and the
 * dialog's filter. Both builders first pass the table through RowsOf, which gives each row its ISO
 * timestamp and parses its time cell once into a round trip and a status, so the two formats carry
 * the same values. CSV quotes free text through CsvField and ends every line in CR LF. JSON writes
 * missing values as null and adds the run's statistics when a PingStatistics is passed.
 */
#include "results/export.h"

#include "results/row_texts.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

// These exact strings are what ChooseSaveFormat compares the selected filter against; a filter
// that matches none of them saves as the text report.
const QString kTextReportFilter = QStringLiteral("Text Documents (*.txt)");
const QString kCsvFilter = QStringLiteral("CSV (*.csv)");
const QString kJsonFilter = QStringLiteral("JSON (*.json)");

namespace {

// One row already converted for export, so CSV and JSON read identical timestamp and round-trip
// values.
struct ExportRow {
    QString timestamp;
    QString first;
    QString address;
    QString host;
    RoundTripText roundTrip;
    QString protocol;
};

// ISO 8601 with the local offset, e.g. 2026-12-13T14:05:09.250+01:00.
QString IsoTimestamp(const QDateTime& moment)
{
    // An invalid time gives an empty text, which BuildJson writes as null and BuildCsv as an empty
    // field.
    if (!moment.isValid()) return {};
    const QDateTime local = moment.toLocalTime();
    // The offset is in seconds and may be negative; its size becomes whole minutes for the hh:mm
    // suffix, e.g. -19800 s gives 330 minutes and "-05:30".
    const int offset = local.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + (offset < 0 ? u'-' : u'+') +
           QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QLatin1Char('0')).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

std::vector<ExportRow> RowsOf(const ResultsTable& table)
{
    std::vector<ExportRow> rows;
    rows.reserve(table.rows.size());
    for (const ResultRow& row : table.rows)
        rows.push_back({IsoTimestamp(row.stamp.added), row.first, row.address, row.host, ParseTimeText(row.time),
                        row.stamp.protocol});
    return rows;
}

QString Number(double value)
{
    // Up to 15 significant digits with "." whatever the locale, so 12.5 prints as "12.5" and not
    // "12.500000".
    return QString::number(value, 'g', 15);
}

QJsonValue JsonNumberOrNull(const std::optional<double>& value)
{
    // An absent round trip becomes JSON null rather than 0, so a lost probe is not read as a
    // zero-millisecond answer.
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QJsonObject StatisticsObject(const PingStatistics& statistics)
{
    QJsonObject object{{"sent", statistics.sent()},
                       {"answered", statistics.answered()},
                       {"lost", statistics.lost()},
                       {"loss_percent", statistics.lossPercent()},
                       {"probe_failed", statistics.failed()}};
    // With no answered probe there is no summary, and "rtt_ms" is written as null instead of an
    // object.
    const auto rtt = statistics.roundTrips();
    object.insert("rtt_ms", rtt ? QJsonValue(QJsonObject{{"min", rtt->min},
                                                         {"avg", rtt->average},
                                                         {"max", rtt->max},
                                                         {"mdev", rtt->meanDeviation}})
                                : QJsonValue(QJsonValue::Null));
    return object;
}

}  // namespace

QString CsvField(const QString& text)
{
    static const QString kNeedsQuotes = QStringLiteral(",\"\r\n");
    // Text without a comma, quote, CR or LF goes out unchanged and unquoted.
    if (std::none_of(text.begin(), text.end(), [](QChar c) { return kNeedsQuotes.contains(c); })) return text;
    QString quoted = text;
    // Quotes are doubled before the field is wrapped: say "hi" becomes "say ""hi""".
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

SaveFormat ChooseSaveFormat(QString& fileName, const QString& selectedFilter)
{
    // The suffix is compared in lower case, so "Results.CSV" saves as CSV.
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    if (suffix == QLatin1String("csv")) return SaveFormat::Csv;
    if (suffix == QLatin1String("json")) return SaveFormat::Json;
    if (suffix == QLatin1String("txt")) return SaveFormat::TextReport;
    // Only a name with some other extension, or none, reaches the filter: "log.dat" with the CSV
    // filter saves as CSV under its own name.
    const SaveFormat chosen = selectedFilter == kCsvFilter    ? SaveFormat::Csv
                              : selectedFilter == kJsonFilter ? SaveFormat::Json
                                                              : SaveFormat::TextReport;
    // An extension is added only when there is none and the name does not end in a dot: "results"
    // with the JSON filter becomes "results.json", while "results." stays as typed.
    if (suffix.isEmpty() && !fileName.endsWith(QLatin1Char('.')))
        fileName += chosen == SaveFormat::Csv    ? QStringLiteral(".csv")
                    : chosen == SaveFormat::Json ? QStringLiteral(".json")
                                                 : QStringLiteral(".txt");
    return chosen;
}

RoundTripText ParseTimeText(const QString& timeText)
{
    // The two fixed markers are checked first; neither ends in "ms", so they would otherwise fall
    // through to "message".
    if (timeText == kNoResponseText) return {std::nullopt, QStringLiteral("no response")};
    if (timeText == kProbeFailedText) return {std::nullopt, QStringLiteral("probe failed")};
    // "12.50ms"; the ICMP trace writes the user's decimal point, read here
    // by the same rule: "12,00ms" in German, "12\u066b00ms" in Arabic and Persian.
    if (timeText.endsWith(QLatin1String("ms"))) {
        QString number = timeText.chopped(2);
        // Replacing the locale's decimal point reads both kinds of time text: in a German locale
        // "12,00ms" becomes "12.00", and "12.50ms" written with "." has no comma to replace and
        // parses as it is.
        number.replace(QLocale::system().decimalPoint(), QStringLiteral("."));
        bool ok = false;
        const double value = number.toDouble(&ok);
        if (ok) return {value, QStringLiteral("ok")};
    }
    // Anything else, such as a message row's text or a number that does not parse, has no round
    // trip and the status "message".
    return {std::nullopt, QStringLiteral("message")};
}

QByteArray BuildCsv(const ResultsTable& table)
{
    const QString lineEnd = QStringLiteral("\r\n");
    // Nine columns; the target host and address are repeated on every row so each record stands on
    // its own.
    QString csv = QStringLiteral("timestamp,first_column,address,host,rtt_ms,status,protocol,target_host,target_address") +
                  lineEnd;
    // The target's two fields are quoted once, outside the loop, since they are the same for every
    // row.
    const QString target = CsvField(table.targetHostName) + QLatin1Char(',') + CsvField(table.targetAddress);
    for (const ExportRow& row : RowsOf(table)) {
        // The timestamp and the status come from this file's own fixed-form texts and go in
        // unquoted; the free texts pass through CsvField.
        const QStringList fields{row.timestamp,
                                 CsvField(row.first),
                                 CsvField(row.address),
                                 CsvField(row.host),
                                 row.roundTrip.milliseconds ? Number(*row.roundTrip.milliseconds) : QString(),
                                 row.roundTrip.status,
                                 row.protocol,
                                 target};
        csv += fields.join(QLatin1Char(',')) + lineEnd;
    }
    // An empty table gives the header line alone; the text is encoded as UTF-8.
    return csv.toUtf8();
}

QByteArray BuildJson(const ResultsTable& table, const PingStatistics* statistics)
{
    QJsonArray rows;
    // Each record writes an empty timestamp or protocol as null and repeats the target, as the CSV
    // does.
    for (const ExportRow& row : RowsOf(table))
        rows.append(QJsonObject{{"timestamp", row.timestamp.isEmpty() ? QJsonValue(QJsonValue::Null)
                                                                      : QJsonValue(row.timestamp)},
                                {"first_column", row.first},
                                {"address", row.address},
                                {"host", row.host},
                                {"rtt_ms", JsonNumberOrNull(row.roundTrip.milliseconds)},
                                {"status", row.roundTrip.status},
                                {"protocol", row.protocol.isEmpty() ? QJsonValue(QJsonValue::Null)
                                                                    : QJsonValue(row.protocol)},
                                {"target_host", table.targetHostName},
                                {"target_address", table.targetAddress}});
    const QJsonObject document{
        {"title", table.listTitle},
        {"first_column_header", table.firstColumnHeader},
        {"target_host", table.targetHostName},
        {"target_address", table.targetAddress},
        {"rows", rows},
        {"statistics", statistics ? QJsonValue(StatisticsObject(*statistics)) : QJsonValue(QJsonValue::Null)}};
    return QJsonDocument(document).toJson(QJsonDocument::Indented);
}
