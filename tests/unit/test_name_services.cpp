/*
 * Tests the functions that turn host names into addresses and back, and their sockets sessions.
 * Most tests run against a scripted resolver and record the message boxes shown, so results, box
 * texts and icons can all be checked. A lookup asked to keep its session leaves one open. Any
 * other lookup must leave the session count where it was, and the fixture records that count
 * before each test body to compare against. Resolver failures must reach the caller as exceptions
 * with the session ended. A refused session startup is switched on per test and switched off again
 * in TearDown.
 */
#include "resolution/modIP_DomainsAPI.h"
#include "platform/gui/gui_runtime.h"
#include "platform/gui/runtime_failure.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <cstring>
#include <thread>
#include <vector>

namespace {

class NameServices : public ::testing::Test {
protected:
    // Lookups in this fixture are answered from this resolver. `addresses` maps a name to its list
    // of answers, and `add` registers one name with one address.
    ScriptedNameService dns;
    MessageBoxRecorder boxes;
    // This is a baseline rather than zero, because sessions may already be open when the test
    // starts. Every session check below is relative to it.
    int sessionsBefore = winsock::SessionCount();

    // Clears the refused-startup switch so that a test which sets it cannot stop later tests from
    // opening sessions.
    void TearDown() override { winsock::SetStartupRefused(false); }
};

TEST_F(NameServices, ForwardLookupGivesFirstAddressAndBalancesSessions)
{
    dns.addresses["multi.test"] = {Ipv4("192.0.2.7"), Ipv4("192.0.2.8")};
    // The false pass must end the session it opened, leaving the count at the baseline. The true
    // pass keeps one session, so the count is baseline + 1 after it.
    for (bool keep : {false, true}) {
        EXPECT_EQ(HostToDottedAddress("multi.test", keep), "192.0.2.7");
        EXPECT_EQ(winsock::SessionCount(), sessionsBefore + (keep ? 1 : 0));
    }
    // Ends the session kept by the second pass, so the checks that follow start again from the
    // baseline.
    EndWinsockSession();
    EXPECT_EQ(HostToDottedAddress("nowhere.test", false), "0.0.0.0");
    EXPECT_EQ(LookupHostAddress("nowhere.test", false), 0u);
    EXPECT_EQ(winsock::SessionCount(), sessionsBefore);
    EXPECT_TRUE(boxes.messages.empty());
}

TEST_F(NameServices, AddressToDottedReadsBytesInMemoryOrder)
{
    EXPECT_EQ(AddressToDotted(0), "0.0.0.0");
    const unsigned char bytes[4] = {10, 0, 0, 1};
    uint32_t value;
    std::memcpy(&value, bytes, 4);
    EXPECT_EQ(AddressToDotted(value), "10.0.0.1");
    // A null string gives an empty result.
    EXPECT_EQ(CopyAnsiString(nullptr), "");
}

TEST_F(NameServices, ReverseLookupOutcomes)
{
    dns.add("gw.test", "192.0.2.1");
    // A known address gives its name and a valid address with no name gives "*", neither showing a
    // box. Text refused as an address gives "" and exactly one box. The all-ones address is
    // refused like malformed text.
    struct Case {
        const char* text;
        const char* result;
        const char* message;  // nullptr: none
    } cases[] = {
        {"192.0.2.1", "gw.test", nullptr},
        {"192.0.2.99", "*", nullptr},
        {"255.255.255.255", "", "String passed is an invalid IP."},
        {"1..2.3", "", "String passed is an invalid IP."},
        {"not an address", "", "String passed is an invalid IP."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Cleared for each case, so each case sees only the boxes it caused itself.
        boxes.messages.clear();
        EXPECT_EQ(ReverseLookupHost(c.text, false), c.result);
        EXPECT_EQ(winsock::SessionCount(), sessionsBefore);
        if (c.message) {
            ASSERT_EQ(boxes.messages.size(), 1u);
            EXPECT_EQ(boxes.messages[0].text, c.message);
            // The invalid-address box has no icon, unlike the cleanup warning further down.
            EXPECT_EQ(boxes.messages[0].icon, platform::MessageIcon::None);
        } else {
            EXPECT_TRUE(boxes.messages.empty());
        }
    }
}

TEST_F(NameServices, RefusedSessionStartsNothing)
{
    // With startup refused, a forward lookup returns 0 without any box, while a reverse lookup
    // shows one box. Neither leaves a session behind, even when asked to keep one.
    winsock::SetStartupRefused(true);
    EXPECT_EQ(LookupHostAddress("gw.test", false), 0u);
    EXPECT_TRUE(boxes.messages.empty());
    EXPECT_EQ(ReverseLookupHost("192.0.2.1", true), "");
    EXPECT_EQ(boxes.texts(), QStringList{"Sockets failed to initialize."});
    EXPECT_EQ(winsock::SessionCount(), sessionsBefore);
}

TEST_F(NameServices, CleanupWithoutSessionWarnsOncePerCall)
{
    while (winsock::SessionCount() > 0) winsock::WSACleanup();
    // Once every session is closed, each cleanup call shows its own exclamation warning: two
    // calls, two boxes.
    EndWinsockSession();
    EndWinsockSession();
    ASSERT_EQ(boxes.messages.size(), 2u);
    EXPECT_EQ(boxes.messages[0].text, "Windows Sockets error occurred during Cleanup.");
    EXPECT_EQ(boxes.messages[0].icon, platform::MessageIcon::Exclamation);
    // Reopens as many sessions as were open at the start, so later tests find the same state.
    for (int i = 0; i < sessionsBefore; ++i) StartWinsockSession();
}

// A resolver that raises a run-time failure for names and addresses alike
// (not for names starting with "ok", which simply do not resolve).
class FailingNameService final : public winsock::NameService {
public:
    // Installs itself as the resolver for as long as it lives. The destructor sets null, which is
    // also what the real-resolver test sets.
    FailingNameService() { winsock::SetNameService(this); }
    ~FailingNameService() override { winsock::SetNameService(nullptr); }
    std::vector<uint32_t> AddressesOf(const std::string& name) override
    {
        // Names starting with "ok" take the no-answer path instead of throwing. This lets the
        // threaded test mix both outcomes.
        if (name.starts_with("ok")) return {};
        throw platform::RuntimeFailure(7, QStringLiteral("Out of memory"));
    }
    std::optional<std::string> NameOf(uint32_t) override
    {
        throw platform::RuntimeFailure(7, QStringLiteral("Out of memory"));
    }
};

TEST(LookupSessions, AFailureInsideALookupEndsTheSessionItStarted)
{
    MessageBoxRecorder boxes;
    FailingNameService failing;
    const int sessions = winsock::SessionCount();
    // With either keep value, each of the three lookups must throw and still bring the count back
    // to its starting value.
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        // The caller never learns of a session kept for it, so it is ended too.
        EXPECT_THROW(LookupHostAddress("gw.test", keep), platform::RuntimeFailure);
        EXPECT_EQ(winsock::SessionCount(), sessions);
        EXPECT_THROW(HostToDottedAddress("gw.test", keep), platform::RuntimeFailure);
        EXPECT_EQ(winsock::SessionCount(), sessions);
        EXPECT_THROW(ReverseLookupHost("192.0.2.1", keep), platform::RuntimeFailure);
        EXPECT_EQ(winsock::SessionCount(), sessions);
    }
    // The resolver's failures travel as exceptions, not as message boxes.
    EXPECT_TRUE(boxes.messages.empty());
}

TEST(LookupSessions, StayBalancedWhicheverThreadsRunTheLookups)
{
    FailingNameService failing;
    const int sessions = winsock::SessionCount();
    std::vector<std::thread> threads;
    // Four threads run 5000 lookups each, alternating between a throwing name and an unresolved
    // one. Sessions are therefore opened and closed concurrently on both paths, and the count must
    // still end where it began.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 5000; ++i) {
                try {
                    LookupHostAddress(i % 2 ? "gw.test" : "ok.test", false);
                } catch (const platform::RuntimeFailure&) {
                }
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(winsock::SessionCount(), sessions);
}

// The real resolver, for the names every machine knows.
TEST(RealResolver, LocalhostBothWays)
{
    winsock::SetNameService(nullptr);
    EXPECT_EQ(HostToDottedAddress("localhost", false), "127.0.0.1");
    const QString name = ReverseLookupHost("127.0.0.1", false);
    EXPECT_FALSE(name.isEmpty());
    EXPECT_NE(name, "*");
}

}  // namespace
