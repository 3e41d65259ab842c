#pragma once
// The test bed as the net tests see it: its addresses and names (from the
// environment that `bed.sh exec` exports) and its runtime switches.

#include <gtest/gtest.h>

#include <string>

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <array>
#include <map>
#include <memory>
#include <ostream>
#include <vector>

struct Bed {
    QString clientNamespace;
    std::array<QString, 4> hops;      // hop 1..4 as seen from the client; hop 4 is the target
    std::array<QString, 4> hopNames;  // their names in the client's hosts file
    QString target;
    QString targetName;
    QString unnamed;  // an address of the target with no name
    // The same path over IPv6: the hops' addresses (named as over IPv4, but
    // the target's as an IPv6-only name).
    std::array<QString, 4> hops6;
    QString target6;
    QString target6Name;
    // With `bed.sh branches on`: r1 splits the way to the target over r2 (the
    // plain branch, hops[1] and hops[2] answer) and r2b, whose delay line adds
    // branchDelayMs; there hops 2 and 3 answer from these addresses.
    std::array<QString, 2> delayedBranchHops;
    std::array<QString, 2> delayedBranchHops6;
    double branchDelayMs = 0;
};

// The bed, or nullptr when the program does not run inside one.
const Bed* TheBed();
// Why there is no bed, for the skip or failure message.
std::string BedMissingWhy();
// A missing bed fails the test in CI and skips it elsewhere.
bool BedRequiredToBePresent();

#define REQUIRE_BED()                                                                   \
    do {                                                                                \
        if (!TheBed()) {                                                                \
            if (BedRequiredToBePresent()) FAIL() << "CI needs the bed; " << BedMissingWhy(); \
            GTEST_SKIP() << "test bed unavailable: " << BedMissingWhy();                \
        }                                                                               \
    } while (0)

// Runs `bed.sh COMMAND STATEFILE ARGS...`, e.g. BedSwitch({"silent", "r2", "on"});
// true when the script succeeded.
bool BedSwitch(const QStringList& commandAndArguments);

// A switch that is turned back when the test ends, pass or fail.
class ScopedBedSwitch {
public:
    ScopedBedSwitch(const QStringList& apply, const QStringList& restore);
    ~ScopedBedSwitch();
    bool applied() const { return applied_; }
    ScopedBedSwitch(const ScopedBedSwitch&) = delete;
    ScopedBedSwitch& operator=(const ScopedBedSwitch&) = delete;

private:
    QStringList restore_;
    bool applied_;
};

// The bed's path in either address family.
struct Family {
    const char* name;
    bool ipv6;
};
inline constexpr Family kFamilies[] = {{"IPv4", false}, {"IPv6", true}};
QString TargetOf(const Family& family);
// Hop 1..4 of the path in that family (hop 4 is the target).
QString HopOf(const Family& family, int hop);

// Runs this test program again as uid/gid 65534 inside the client namespace
// (ping group range as the bed has it), with only the tests matching `filter` and the
// variable HOPSCAN_BED_AS_USER=1 set. Returns its exit code; output goes to `log`.
// With `privilegedHelper`, the test program runs from bin/ and a copy of that
// helper holding cap_net_raw lies in libexec/hopscan/, as the package installs them.
int RunSelfAsOrdinaryUser(const QString& filter, QString& log, const QString& privilegedHelper = {});
bool RunningAsOrdinaryUser();

// For a fixture's TearDown: the test that just passed as root runs once more
// as uid 65534, while the root run still holds the bed's switches, and must
// pass there too. Nothing in that second run, or after a failure or a skip.
void RerunThisTestAsOrdinaryUser();

// A test that needs the bed and, once it passed as root, runs again as uid
// 65534 (RerunThisTestAsOrdinaryUser), which finds the bed as Switch left it.
class SwitchingBedTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_BED(); }
    void TearDown() override { RerunThisTestAsOrdinaryUser(); }

    // A change of the bed for the rest of the test, made by the root run only.
    void Switch(const QStringList& apply, const QStringList& restore);

private:
    std::vector<std::unique_ptr<ScopedBedSwitch>> switches_;
};

enum class IpFamily { V4, V6 };
// The round trip of every probe that `traceroute -n -N 1 -q PROBES` (with -6 for
// V6) saw answered, by hop number: one probe at a time, as the trace sends them.
std::map<int, std::vector<double>> TracerouteTimes(const QString& target, IpFamily family, int probesPerHop);

// The bed's delay line only ever adds time (now and then 10-30 ms), so timing
// checks compare the smallest of several single probes.
double Minimum(const std::vector<double>& values);

// Round trips that iputils ping measures to `address`, one echo each 0.2 s, in ms.
std::vector<double> PingTimes(const QString& address, int count);

// An echo's time as the window shows it is whole milliseconds, rounded down: `wholeMs` stands
// for [wholeMs, wholeMs + 1), whose middle must lie within 1 ms of `referenceMs`.
void ExpectWholeMillisecondsAgree(double wholeMs, double referenceMs);

// The branch a probe took on the bed with `bed.sh branches on`.
enum class Branch { Unknown, Plain, Delayed };
void PrintTo(Branch branch, std::ostream* out);  // for GoogleTest's messages
// By the address that answered at hop 2 or 3 (either family); Unknown for any other.
Branch BranchOf(const QString& hopAddress);
// By the round trip to hop 2 or beyond, when no other delay line is on: Unknown
// between the two (e.g. a mean over probes that took both).
Branch BranchOfRoundTrip(double ms);

// A round trip as the window's list and Ping field write it: "12.34ms", with
// the user's decimal separator.
inline const QRegularExpression kTimeText(QStringLiteral("^\\d+[.,]\\d\\dms$"));

// Hop `hop`'s row (from 1): its number, address and name, and a round trip.
void ExpectHopRow(const QStringList& row, int hop, const QString& address, const QString& name);
