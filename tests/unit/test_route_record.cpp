// The route record: streaming figures, the limited-loss rule, route changes
// against load balancing, the exports, and the AS answer's parser.
#include "monitor/dns_asn_lookup.h"
#include "monitor/limited_loss.h"
#include "monitor/origin_asn.h"
#include "monitor/route_monitor.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace {

using monitor::HopSample;
using monitor::Round;
using monitor::RouteRecord;

// A fixed base in milliseconds since the epoch; round n is stamped kStart + n·1000.
constexpr qint64 kStart = 1'700'000'000'000;

// One round: per hop, a round trip, or nothing for a silent hop.
Round RoundOf(int number, const std::vector<std::optional<double>>& roundTrips, const QStringList& addresses = {})
{
    // Hops without a given address get 192.0.2.(hop+1). A missing round trip becomes a default
    // HopSample, which is unanswered.
    Round round{number, kStart + number * 1000, {}, false, {}};
    for (size_t hop = 0; hop < roundTrips.size(); ++hop) {
        const QString address = size_t(addresses.size()) > hop ? addresses[qsizetype(hop)]
                                                               : QStringLiteral("192.0.2.%1").arg(hop + 1);
        round.hops.push_back(roundTrips[hop] ? HopSample{true, address, *roundTrips[hop]} : HopSample{});
    }
    // The target counts as reached when the last hop answered; an empty round never counts.
    round.targetReached = !round.hops.empty() && round.hops.back().answered;
    return round;
}

// A record of one hop with these round trips (nothing: lost).
RouteRecord OneHop(const std::vector<std::optional<double>>& roundTrips)
{
    RouteRecord record(QStringLiteral("192.0.2.1"));
    // Round numbers start at 1.
    for (size_t i = 0; i < roundTrips.size(); ++i) record.AddRound(RoundOf(int(i) + 1, {roundTrips[i]}));
    return record;
}

struct FiguresCase {
    const char* name;
    std::vector<std::optional<double>> roundTrips;
    double loss, last, avg, best, worst, stdev, jitter;
};

TEST(RouteRecord, KeepsEachHopsFiguresAsItGoes)
{
    const std::optional<double> lost;
    // For "steady", the mean is 4 and the squared deviations 4, 0 and 4 give a variance of 8/3;
    // the jitter is the mean of |4−2| and |6−4|, which is 2. For "a loss", the answers 2, 6 and 1
    // average 3, the squared deviations 1, 9 and 4 give 14/3, and the jitter is (4+5)/2 = 4.5,
    // skipping the lost round; 1 of 4 is lost, which is 25 %.
    const FiguresCase cases[] = {
        {"one answer", {5.0}, 0, 5, 5, 5, 5, 0, 0},
        {"steady", {2.0, 4.0, 6.0}, 0, 6, 4, 2, 6, std::sqrt(8.0 / 3), 2},
        {"a loss between answers", {2.0, lost, 6.0, 1.0}, 25, 1, 3, 1, 6, std::sqrt(14.0 / 3), 4.5},
        {"jitter is of consecutive answers", {10.0, 20.0, 10.0, 20.0}, 0, 20, 15, 10, 20, 5, 10},
        {"last answer, not last round", {3.0, 7.0, lost, lost}, 50, 7, 5, 3, 7, 2, 4},
    };
    for (const FiguresCase& example : cases) {
        const std::vector<monitor::HopStatistics> hops = OneHop(example.roundTrips).Hops();
        ASSERT_EQ(hops.size(), 1u) << example.name;
        const monitor::HopStatistics& hop = hops.front();
        EXPECT_EQ(hop.sent, int64_t(example.roundTrips.size())) << example.name;
        EXPECT_DOUBLE_EQ(hop.lossPercent, example.loss) << example.name;
        ASSERT_TRUE(hop.roundTrips) << example.name;
        const monitor::RoundTripFigures& rtt = *hop.roundTrips;
        EXPECT_DOUBLE_EQ(rtt.last, example.last) << example.name;
        EXPECT_DOUBLE_EQ(rtt.average, example.avg) << example.name;
        EXPECT_DOUBLE_EQ(rtt.best, example.best) << example.name;
        EXPECT_DOUBLE_EQ(rtt.worst, example.worst) << example.name;
        // stdev comes from a square root, so it is compared within a tolerance.
        EXPECT_NEAR(rtt.stdev, example.stdev, 1e-9) << example.name;
        EXPECT_DOUBLE_EQ(rtt.jitter, example.jitter) << example.name;
    }
    // A hop that never answered has no round-trip figures at all.
    EXPECT_FALSE(OneHop({lost, lost}).Hops().front().roundTrips) << "no answer, no round trips";
}

struct LimitedCase {
    const char* name;
    std::vector<monitor::HopLoss> hops;  // sent, received
    std::vector<bool> limited;
};

// The cases fix the rule. Hop 1 receiving 60 is limited against a later 81, since 19 % is under
// half of 40 %, but not against 80. The last hop, hops never probed, and hops with nothing
// answering after them are never limited.
TEST(LimitedLoss, IsLossThatLaterHopsDoNotShow)
{
    const LimitedCase cases[] = {
        {"a router limits its answers", {{100, 100}, {100, 70}, {100, 100}, {100, 100}}, {false, true, false, false}},
        {"loss carries on to the target", {{100, 100}, {100, 70}, {100, 70}, {100, 68}}, {false, false, false, false}},
        {"a little less later is still real", {{100, 88}, {100, 90}}, {false, false}},
        {"half of it carries on", {{100, 60}, {100, 80}}, {false, false}},
        {"less than half carries on", {{100, 60}, {100, 81}}, {true, false}},
        {"a silent router before answering hops", {{100, 0}, {100, 100}}, {true, false}},
        {"a silent router then a silent target", {{100, 100}, {100, 0}, {100, 0}}, {false, false, false}},
        {"nothing after it answers", {{100, 70}, {100, 0}}, {false, false}},
        {"only a later hop that was never probed", {{100, 70}, {0, 0}}, {false, false}},
        {"limited twice in a row", {{100, 50}, {100, 20}, {100, 100}}, {true, true, false}},
        {"the target's own loss is real", {{100, 100}, {100, 70}}, {false, false}},
        {"no hops", {}, {}},
    };
    for (const LimitedCase& example : cases)
        EXPECT_EQ(monitor::LimitedLoss(example.hops), example.limited) << example.name;
}

TEST(RouteRecord, TellsLoadBalancingFromARouteChange)
{
    RouteRecord balanced(QStringLiteral("192.0.2.9"));
    for (int round = 1; round <= 40; ++round) {
        const QString second = round % 3 == 0 ? QStringLiteral("10.0.0.2") : QStringLiteral("10.0.0.1");
        balanced.AddRound(RoundOf(round, {1.0, 2.0}, {QStringLiteral("192.0.2.1"), second}));
    }
    EXPECT_EQ(balanced.changes().size(), 1u) << "only when the second router first answers";
    const monitor::HopStatistics hop = balanced.Hops()[1];
    ASSERT_EQ(hop.addresses.size(), 2u);
    EXPECT_EQ(hop.addresses[0].address, QStringLiteral("10.0.0.1")) << "the most frequent first";
    EXPECT_EQ(hop.addresses[0].rounds, 27);
    EXPECT_EQ(hop.addresses[1].rounds, 13);

    RouteRecord changed(QStringLiteral("192.0.2.9"));
    const std::optional<double> lost;
    for (int round = 1; round <= 35; ++round) {
        const QString second = round <= 10 ? QStringLiteral("10.0.0.1")
                               : round <= 25 ? QStringLiteral("10.0.0.7")
                                             : QStringLiteral("10.0.0.1");
        changed.AddRound(RoundOf(round, {1.0, round % 4 ? std::optional(2.0) : lost},
                                 {QStringLiteral("192.0.2.1"), second}));
    }
    ASSERT_EQ(changed.changes().size(), 2u) << "away and back again, silent rounds no change";
    const monitor::RouteChange& away = changed.changes()[0];
    EXPECT_EQ(away.hop, 2);
    EXPECT_EQ(away.oldAddress, QStringLiteral("10.0.0.1"));
    EXPECT_EQ(away.newAddress, QStringLiteral("10.0.0.7"));
    EXPECT_EQ(away.msecsSinceEpoch, kStart + 11 * 1000);
    EXPECT_EQ(changed.changes()[1].newAddress, QStringLiteral("10.0.0.1"));
}

TEST(RouteRecord, KeepsABoundedHistoryOfAHopFlappingAmongManyRouters)
{
    RouteRecord record(QStringLiteral("192.0.2.9"));
    const QStringList routers{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5",
                              "10.0.0.6", "10.0.0.7", "10.0.0.8", "10.0.0.9", "10.0.0.10"};
    // The hop cycles through ten addresses, so all 60,000 rounds after the first switch routers.
    // The kept history still holds only 50,000 changes, and the address list holds each router
    // once.
    for (int round = 1; round <= 60'000; ++round)
        record.AddRound(RoundOf(round, {1.0}, {routers[round % routers.size()]}));
    EXPECT_EQ(record.changes().size(), 50'000u);
    EXPECT_EQ(record.Hops().front().addresses.size(), 10u);
}

TEST(RouteRecord, KeepsHopsARouteNoLongerReaches)
{
    RouteRecord record(QStringLiteral("192.0.2.3"));
    for (int round = 1; round <= 4; ++round) record.AddRound(RoundOf(round, {1.0, 2.0, 3.0}));
    for (int round = 5; round <= 6; ++round) record.AddRound(RoundOf(round, {1.0, 3.0}, {"192.0.2.1", "192.0.2.3"}));
    ASSERT_EQ(record.hopCount(), 3);
    const std::vector<monitor::HopStatistics> hops = record.Hops();
    // Hop 3 counts only the 4 rounds that probed it, so the rounds that did not add no loss.
    EXPECT_EQ(hops[2].sent, 4) << "a hop not probed lost nothing";
    EXPECT_EQ(hops[1].addresses.size(), 2u);
    EXPECT_EQ(record.History(3).size(), 4u);
    // The last three rounds are 4 to 6, and only round 4 reached hop 3. Recent's last entry for
    // hop 2 is round 6's 3 ms.
    EXPECT_EQ(record.Recent(3, 3).size(), 1u) << "of the last three rounds, one probed it";
    EXPECT_EQ(record.Recent(2, 3).back().milliseconds, 3.0f);
    // RoundTripAt counts rounds from 0: index 5 is round 6, which did not reach hop 3, and index 0
    // is round 1.
    EXPECT_FALSE(record.RoundTripAt(3, 5));
    EXPECT_EQ(record.RoundTripAt(2, 0), 2.0);
    EXPECT_TRUE(record.targetAnswered());
}

// A record of two hops, the first losing a third, with a name and an AS number.
RouteRecord ExportedRecord()
{
    RouteRecord record(QStringLiteral("192.0.2.2"), QStringLiteral("target.example"));
    const std::optional<double> lost;
    record.AddRound(RoundOf(1, {1.5, 4.0}));
    record.AddRound(RoundOf(2, {lost, 6.0}));
    record.AddRound(RoundOf(3, {2.5, 5.0}, {"192.0.2.11"}));
    record.SetName(QStringLiteral("192.0.2.2"), QStringLiteral("target.example"));
    record.SetName(QStringLiteral("192.0.2.1"), QStringLiteral("*"));
    record.SetAsn(QStringLiteral("192.0.2.2"), 64500);
    return record;
}

TEST(MonitorExports, JsonHoldsEachHopsFiguresAndEveryRound)
{
    const QJsonObject document = QJsonDocument::fromJson(monitor::MonitorJson(ExportedRecord())).object();
    EXPECT_EQ(document["target"].toString(), QStringLiteral("192.0.2.2"));
    EXPECT_EQ(document["rounds"].toInt(), 3);
    const QJsonArray hops = document["hops"].toArray();
    ASSERT_EQ(hops.size(), 2);
    const QJsonObject first = hops[0].toObject();
    EXPECT_EQ(first["hop"].toInt(), 1);
    EXPECT_EQ(first["address"].toString(), QStringLiteral("192.0.2.1"));
    EXPECT_EQ(first["addresses"].toArray().size(), 2);
    EXPECT_EQ(first["host"].toString(), QString()) << "no name is an empty host";
    // A missing AS number is exported as JSON null.
    EXPECT_TRUE(first["asn"].isNull());
    EXPECT_EQ(first["sent"].toInt(), 3);
    EXPECT_EQ(first["received"].toInt(), 2);
    EXPECT_NEAR(first["loss_percent"].toDouble(), 100.0 / 3, 1e-9);
    // Hop 1 loses one probe in three while hop 2 loses none, so hop 1's loss is limited.
    EXPECT_TRUE(first["loss_limited"].toBool());
    const QJsonObject rtt = first["rtt_ms"].toObject();
    for (const char* key : {"last", "avg", "best", "worst", "stdev", "jitter"}) EXPECT_TRUE(rtt[key].isDouble()) << key;
    EXPECT_DOUBLE_EQ(rtt["avg"].toDouble(), 2.0);
    const QJsonObject second = hops[1].toObject();
    EXPECT_EQ(second["host"].toString(), QStringLiteral("target.example"));
    EXPECT_EQ(second["asn"].toInt(), 64500);
    EXPECT_FALSE(second["loss_limited"].toBool());

    const QJsonArray samples = document["samples"].toArray();
    ASSERT_EQ(samples.size(), 3);
    // A lost hop is null inside a round's sample, keeping positions aligned with the hops.
    const QJsonArray lostRound = samples[1].toObject()["rtt_ms"].toArray();
    EXPECT_TRUE(lostRound[0].isNull());
    EXPECT_DOUBLE_EQ(lostRound[1].toDouble(), 6.0);

    // A hop that never answered has null figures and a null address.
    RouteRecord silent(QStringLiteral("192.0.2.2"));
    silent.AddRound(RoundOf(1, {std::nullopt}));
    const QJsonObject silentHop = QJsonDocument::fromJson(monitor::MonitorJson(silent)).object()["hops"][0].toObject();
    EXPECT_TRUE(silentHop["rtt_ms"].isNull());
    EXPECT_TRUE(silentHop["address"].isNull());
}

TEST(MonitorExports, CsvAndReportHaveALinePerHop)
{
    const RouteRecord record = ExportedRecord();
    const QStringList csv = QString::fromUtf8(monitor::MonitorCsv(record)).split(QStringLiteral("\r\n"));
    // Every line ends in CRLF, so splitting leaves an empty last element.
    ASSERT_EQ(csv.size(), 4) << "header, two hops, and the last line's end";
    EXPECT_TRUE(csv[0].startsWith(QStringLiteral("hop,address,addresses,host,asn,sent,received,loss_percent,")));
    // After sent 3, received 2 and loss 33.3, come 2.500, 2.000, 1.500, 2.500, 0.500 and 1.000.
    // These match the last, average, best, worst, stdev and jitter of the answers 1.5 and 2.5.
    EXPECT_EQ(csv[1], QStringLiteral("1,192.0.2.1,192.0.2.1 192.0.2.11,,,3,2,33.3,2.500,2.000,1.500,2.500,0.500,1.000,"
                                     "true,target.example,192.0.2.2"));

    const QString report = QString::fromUtf8(monitor::MonitorReport(record));
    EXPECT_TRUE(report.startsWith(QStringLiteral("Route Monitor generated by Hopscan\r\n\r\nHost: target.example\r\n")));
    const QStringList lines = report.split(QStringLiteral("\r\n"));
    const qsizetype header = lines.indexOf(QRegularExpression(QStringLiteral("^Hop IP .*Jitter$")));
    ASSERT_GE(header, 0) << report.toStdString();
    EXPECT_TRUE(lines[header + 1].startsWith(QStringLiteral("  1 192.0.2.1 ")));
    EXPECT_TRUE(lines[header + 1].endsWith(QStringLiteral("answers limited")));
    // Each further address of a hop gets its own indented line with its round count.
    EXPECT_EQ(lines[header + 2].trimmed(), QStringLiteral("192.0.2.11 (1 rounds)"));
    EXPECT_TRUE(lines[header + 3].contains(QStringLiteral("target.example")));
    EXPECT_TRUE(lines[header + 3].contains(QStringLiteral("AS64500")));
    // "33.3" is right-aligned under the five-letter "Loss%" heading, so it starts one column after
    // the heading does.
    EXPECT_EQ(lines[header + 1].indexOf(QStringLiteral("33.3")), lines[header].indexOf(QStringLiteral("Loss%")) + 1)
        << "fixed-width columns, figures right-aligned";
}

struct AsnCase {
    const char* text;
    std::optional<uint32_t> asn;
};

TEST(OriginAsn, ReadsTheFirstAsOfATxtAnswer)
{
    // Only a leading decimal number followed, after optional spaces, by "|" is read; leading
    // spaces are allowed and a second number before the bar is ignored. The value must fit in 32
    // bits and not be 0.
    const AsnCase cases[] = {
        {"23028 | 216.90.108.0/24 | US | arin | 1998-09-25", 23028},
        {"64512 64513 | 10.77.3.0/24 | ZZ | test |", 64512},
        {"  7|x", 7},
        {"4294967295 | max", 4294967295u},
        {"4294967296 | beyond 32 bits", std::nullopt},
        {"99999999999 | too many digits", std::nullopt},
        {"0 | reserved", std::nullopt},
        {"", std::nullopt},
        {"23028", std::nullopt},
        {"AS23028 | x", std::nullopt},
        {"230x28 | x", std::nullopt},
        {"-5 | x", std::nullopt},
        {"| 10.0.0.0/8", std::nullopt},
    };
    for (const AsnCase& example : cases) {
        const std::string text = example.text;
        const std::span bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        EXPECT_EQ(monitor::ParseOriginAsn(bytes), example.asn) << example.text;
    }
    // An answer over the length limit is rejected even when it starts with a valid number.
    const std::string tooLong = "1 |" + std::string(300, 'x');
    EXPECT_FALSE(monitor::ParseOriginAsn({reinterpret_cast<const uint8_t*>(tooLong.data()), tooLong.size()}));
}

TEST(OriginAsn, AsksTheZoneOfTheAddressFamily)
{
    // IPv4 octets are reversed under one zone, and IPv6 is expanded to 32 nibbles, reversed, under
    // another. A host name or a partial address gives no query.
    EXPECT_EQ(monitor::OriginQueryName(QStringLiteral("10.77.3.1")), QStringLiteral("1.3.77.10.origin.asn.cymru.com"));
    EXPECT_EQ(monitor::OriginQueryName(QStringLiteral("2001:db8::1")),
              QStringLiteral("1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.origin6.asn.cymru.com"));
    EXPECT_FALSE(monitor::OriginQueryName(QStringLiteral("host.example")));
    EXPECT_FALSE(monitor::OriginQueryName(QStringLiteral("10.77.3")));
}

}  // namespace
