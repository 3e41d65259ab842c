/*
 * Writes a RouteRecord three ways: CSV with one row per hop, an indented JSON document with hops,
 * route changes and each round's samples, and a padded text report. All three take their hops from
 * record.Hops() and the same six round trip figures in kFigureNames order. The report measures the
 * widest address and host first, so its columns line up.
 */
#include "monitor/route_monitor.h"
#include "results/export.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTimeZone>
#include <algorithm>
#include <cmath>

namespace monitor {

namespace {

// Used by the CSV and the report; the JSON's line ends come from QJsonDocument.
const QString kLineEnd = QStringLiteral("\r\n");

QString UtcTime(qint64 msecsSinceEpoch)
{
    // Always in UTC with milliseconds, whatever the local zone.
    return QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, QTimeZone::utc()).toString(Qt::ISODateWithMs);
}

QString Milliseconds(double value)
{
    // Three decimals, so 12.3456 is written "12.346".
    return QString::number(value, 'f', 3);
}

// A sample is kept as a float: written to the microsecond, not with the float's noise.
double ToMicroseconds(double milliseconds)
{
    // 1.2344999 ms becomes 1234.4999, rounds to 1234, and is written back as 1.234.
    return std::round(milliseconds * 1000) / 1000;
}

// The line without the padding its last column left.
QString LineOf(QString text)
{
    while (text.endsWith(QLatin1Char(' '))) text.chop(1);
    // Each column adds a space after itself, so without this trim every line would end with at
    // least one space.
    return text + kLineEnd;
}

QStringList AddressTexts(const HopStatistics& hop)
{
    QStringList addresses;
    // Kept in hop.addresses order; the first is the one the other columns call primary.
    for (const AddressCount& address : hop.addresses) addresses += address.address;
    return addresses;
}

QString PrimaryAddress(const HopStatistics& hop)
{
    // Empty when the hop never answered. The JSON writes this as null, the report as "*", and the
    // CSV as an empty field.
    return hop.addresses.empty() ? QString() : hop.addresses.front().address;
}

// The round trip figures in their order: last, avg, best, worst, stdev, jitter.
std::vector<double> FiguresOf(const RoundTripFigures& rtt)
{
    // This order must match kFigureNames and the report header, because all three exports index
    // them together.
    return {rtt.last, rtt.average, rtt.best, rtt.worst, rtt.stdev, rtt.jitter};
}

const QStringList kFigureNames{QStringLiteral("last"),  QStringLiteral("avg"),   QStringLiteral("best"),
                               QStringLiteral("worst"), QStringLiteral("stdev"), QStringLiteral("jitter")};

QJsonObject HopObject(const HopStatistics& hop)
{
    // A hop with no round trips gets null rather than an object of zeros.
    QJsonValue rtt(QJsonValue::Null);
    if (hop.roundTrips) {
        QJsonObject figures;
        const std::vector<double> values = FiguresOf(*hop.roundTrips);
        for (size_t i = 0; i < values.size(); ++i) figures.insert(kFigureNames[qsizetype(i)], values[i]);
        rtt = figures;
    }
    const QString address = PrimaryAddress(hop);
    // The AS number is widened to qint64 so values above 2^31 stay exact in the JSON.
    return {{"hop", hop.hop},
            {"address", address.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(address)},
            {"addresses", QJsonArray::fromStringList(AddressTexts(hop))},
            {"host", hop.host},
            {"asn", hop.asn ? QJsonValue(qint64(*hop.asn)) : QJsonValue(QJsonValue::Null)},
            {"sent", qint64(hop.sent)},
            {"received", qint64(hop.received)},
            {"loss_percent", hop.lossPercent},
            {"rtt_ms", rtt},
            {"loss_limited", hop.lossLimited}};
}

QJsonArray SampleRows(const RouteRecord& record)
{
    QJsonArray rounds;
    // One entry per round, numbered from 1, each with hopCount values. A hop silent in that round
    // is null, so every row has the same length.
    for (int round = 0; round < record.rounds(); ++round) {
        QJsonArray roundTrips;
        for (int hop = 1; hop <= record.hopCount(); ++hop) {
            const std::optional<double> rtt = record.RoundTripAt(hop, round);
            roundTrips.append(rtt ? QJsonValue(ToMicroseconds(*rtt)) : QJsonValue(QJsonValue::Null));
        }
        rounds.append(QJsonObject{{"round", round + 1}, {"time", UtcTime(record.RoundTime(round))}, {"rtt_ms", roundTrips}});
    }
    return rounds;
}

QJsonArray ChangeRows(const RouteRecord& record)
{
    QJsonArray changes;
    for (const RouteChange& change : record.changes())
        changes.append(QJsonObject{{"time", UtcTime(change.msecsSinceEpoch)},
                                   {"hop", change.hop},
                                   {"old_address", change.oldAddress},
                                   {"new_address", change.newAddress}});
    return changes;
}

// Text padded to `width` (text longer than that is kept whole), left or right aligned.
QString Left(const QString& text, int width)
{
    // Each column is followed by one space. Longer text is never cut; it pushes the columns after
    // it to the right.
    return text.leftJustified(width) + QLatin1Char(' ');
}

QString Right(const QString& text, int width)
{
    return text.rightJustified(width) + QLatin1Char(' ');
}

constexpr int kHopWidth = 3;
constexpr int kMinimumAddressWidth = 15;
constexpr int kMinimumHostWidth = 24;
constexpr int kAsnWidth = 10;
constexpr int kCountWidth = 6;
constexpr int kFigureWidth = 8;

// Starts at the floor `least` and grows to the longest text of any hop; a 39 character IPv6
// address widens the IP column from 15 to 39.
int WidestOf(const std::vector<HopStatistics>& hops, int least, QString (*text)(const HopStatistics&))
{
    int width = least;
    for (const HopStatistics& hop : hops) width = std::max(width, int(text(hop).size()));
    return width;
}

QString HostOf(const HopStatistics& hop)
{
    return hop.host;
}

QString ReportRow(const HopStatistics& hop, int addressWidth, int hostWidth)
{
    // Rows are built from the same widths as the header, so both must be computed from the same
    // hop list.
    QString line = Right(QString::number(hop.hop), kHopWidth) + Left(PrimaryAddress(hop).isEmpty() ? QStringLiteral("*") : PrimaryAddress(hop), addressWidth) +
                   Left(hop.host, hostWidth) + Right(hop.asn ? QStringLiteral("AS%1").arg(*hop.asn) : QString(), kAsnWidth) +
                   Right(QString::number(hop.lossPercent, 'f', 1), kCountWidth) + Right(QString::number(hop.sent), kCountWidth) +
                   Right(QString::number(hop.received), kCountWidth);
    for (qsizetype i = 0; i < kFigureNames.size(); ++i)
        line += Right(hop.roundTrips ? QString::number(FiguresOf(*hop.roundTrips)[size_t(i)], 'f', 2) : QString(), kFigureWidth);
    // The flag sits after the last figure column and has no header of its own.
    if (hop.lossLimited) line += QStringLiteral("answers limited");
    return LineOf(line);
}

QString ReportHeader(int addressWidth, int hostWidth)
{
    QString line = Right(QStringLiteral("Hop"), kHopWidth) + Left(QStringLiteral("IP"), addressWidth) +
                   Left(QStringLiteral("Host"), hostWidth) + Right(QStringLiteral("AS"), kAsnWidth) +
                   Right(QStringLiteral("Loss%"), kCountWidth) + Right(QStringLiteral("Sent"), kCountWidth) +
                   Right(QStringLiteral("Recv"), kCountWidth);
    // Same order as FiguresOf, which the rows use.
    for (const QString& name : {QStringLiteral("Last"), QStringLiteral("Avg"), QStringLiteral("Best"),
                                QStringLiteral("Worst"), QStringLiteral("StDev"), QStringLiteral("Jitter")})
        line += Right(name, kFigureWidth);
    return LineOf(line);
}

// The other addresses of a hop that answered from several, each with its rounds.
QString OtherAddresses(const HopStatistics& hop)
{
    QString lines;
    // Starts at 1 because entry 0 is shown in the hop's row. The indent of kHopWidth + 1 matches
    // the hop column and its space, so each address sits under the IP column.
    for (size_t i = 1; i < hop.addresses.size(); ++i)
        lines += QString(kHopWidth + 1, QLatin1Char(' ')) + hop.addresses[i].address +
                 QStringLiteral(" (%1 rounds)").arg(hop.addresses[i].rounds) + kLineEnd;
    return lines;
}

}  // namespace

QByteArray MonitorCsv(const RouteRecord& record)
{
    // 17 columns. Target host and address are repeated on every row, so each row stands on its
    // own.
    QString csv = QStringLiteral("hop,address,addresses,host,asn,sent,received,loss_percent,last_ms,avg_ms,best_ms,"
                                 "worst_ms,stdev_ms,jitter_ms,loss_limited,target_host,target_address") +
                  kLineEnd;
    // Built once, since it is the same for every row.
    const QString target = CsvField(record.targetHost()) + QLatin1Char(',') + CsvField(record.target());
    for (const HopStatistics& hop : record.Hops()) {
        QStringList fields{QString::number(hop.hop),
                           CsvField(PrimaryAddress(hop)),
                           CsvField(AddressTexts(hop).join(QLatin1Char(' '))),
                           CsvField(hop.host),
                           hop.asn ? QString::number(*hop.asn) : QString(),
                           QString::number(hop.sent),
                           QString::number(hop.received),
                           QString::number(hop.lossPercent, 'f', 1)};
        const std::vector<double> figures = hop.roundTrips ? FiguresOf(*hop.roundTrips) : std::vector<double>{};
        // With no round trips, six empty fields are still written, so the row keeps its column
        // count.
        for (qsizetype i = 0; i < kFigureNames.size(); ++i) fields += figures.empty() ? QString() : Milliseconds(figures[size_t(i)]);
        fields += hop.lossLimited ? QStringLiteral("true") : QStringLiteral("false");
        // 15 hop fields plus the 2 target fields make the header's 17.
        csv += fields.join(QLatin1Char(',')) + QLatin1Char(',') + target + kLineEnd;
    }
    return csv.toUtf8();
}

QByteArray MonitorJson(const RouteRecord& record)
{
    QJsonArray hops;
    for (const HopStatistics& hop : record.Hops()) hops.append(HopObject(hop));
    // QJsonObject writes its keys in sorted order, not in the order given here.
    const QJsonObject document{{"target", record.target()},
                               {"target_host", record.targetHost()},
                               {"rounds", record.rounds()},
                               {"hops", hops},
                               {"route_changes", ChangeRows(record)},
                               {"samples", SampleRows(record)}};
    return QJsonDocument(document).toJson(QJsonDocument::Indented);
}

QByteArray MonitorReport(const RouteRecord& record)
{
    // Hops() is taken once, so the widths and the rows come from the same list.
    const std::vector<HopStatistics> hops = record.Hops();
    const int addressWidth = WidestOf(hops, kMinimumAddressWidth, PrimaryAddress);
    const int hostWidth = WidestOf(hops, kMinimumHostWidth, HostOf);
    QString report = QStringLiteral("Route Monitor generated by Hopscan") + kLineEnd + kLineEnd;
    report += QStringLiteral("Host: ") + record.targetHost() + kLineEnd;
    report += QStringLiteral("IP: ") + record.target() + kLineEnd;
    report += QStringLiteral("Rounds: %1").arg(record.rounds()) + kLineEnd + kLineEnd;
    report += ReportHeader(addressWidth, hostWidth);
    for (const HopStatistics& hop : hops) report += ReportRow(hop, addressWidth, hostWidth) + OtherAddresses(hop);
    // The section appears only when some change was recorded.
    if (!record.changes().empty()) {
        report += kLineEnd + QStringLiteral("Route changes:") + kLineEnd;
        for (const RouteChange& change : record.changes())
            report += UtcTime(change.msecsSinceEpoch) + QStringLiteral("  hop %1  %2 -> %3").arg(change.hop).arg(change.oldAddress, change.newAddress) + kLineEnd;
    }
    return report.toUtf8();
}

}  // namespace monitor
