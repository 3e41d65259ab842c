// Host names for a trace's rows: looked up beside the trace, through the host
// cache, several at once.
#include "resolution/host_cache.h"
#include "resolution/modIP_DomainsAPI.h"
#include "simulated_network.h"
#include "test_support.h"
#include "tracing/trace_names.h"

#include <QSet>
#include <QStringList>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Every sink call as one line, in the order they came; read from the test's thread.
class EventRecorder final : public tracing::TraceSink {
public:
    // The trace thread and the lookup threads may both call the sink, so every event goes through
    // Add under the mutex, and events() hands out a copy.
    void HopSettled(const tracing::HopResult& hop) override { Add(QStringLiteral("row %1").arg(hop.hop)); }
    void NameFound(int hop, const QString& name) override { Add(QStringLiteral("name %1 %2").arg(hop).arg(name)); }
    void TraceEnded(const QString& closingMessage, const QString&) override { Add("end " + closingMessage); }

    QStringList events() const
    {
        const std::lock_guard lock(mutex_);
        return events_;
    }

private:
    void Add(const QString& event)
    {
        const std::lock_guard lock(mutex_);
        events_ << event;
    }
    mutable std::mutex mutex_;
    QStringList events_;
};

// A name server that holds every question until the test lets them go. Shared
// with the lookups, which may outlive a test that gave up on them.
class HeldLookups : public std::enable_shared_from_this<HeldLookups> {
public:
    std::map<QString, QString> names;

    // Each question counts as started and as asked for its address, and wakes any waiter. It then
    // blocks until Release. An address missing from names gets "*".
    QString operator()(const QString& address)
    {
        std::unique_lock lock(mutex_);
        ++started_;
        ++asked_[address];
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        return names.count(address) ? names.at(address) : QStringLiteral("*");
    }
    tracing::ReverseLookup AsLookup()
    {
        // The lambda holds a shared_ptr to this object, so a lookup still running after the test
        // stops waiting keeps it alive. The object must already be owned by a shared_ptr.
        return [self = shared_from_this()](const QString& address) { return (*self)(address); };
    }
    // Returns false if fewer than count questions have started within 10 s of real time.
    bool WaitForStarted(int count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return started_ >= count; });
    }
    // Once released, the object is never held again, so every later question returns at once.
    void Release()
    {
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    int Asked(const QString& address)
    {
        const std::lock_guard lock(mutex_);
        // operator[] also records a zero for an address that was never asked.
        return asked_[address];
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0;
    bool released_ = false;
    std::map<QString, int> asked_;
};

// 192.0.2.1, a silent router, 192.0.2.3 twice (a loop), then the target.
SimulatedRoute RouteWithALoop()
{
    SimulatedHop silent = Answering("192.0.2.2", 10);
    silent.silent = true;
    return {{Answering("192.0.2.1", 10), silent, Answering("192.0.2.3", 10), Answering("192.0.2.3", 10)},
            Answering("198.51.100.7", 10)};
}

// Members are built in declaration order, so held exists before lookups refers to it, and names is
// built from the recorder, the cache, the abort flag and the held lookup.
class TraceNamesTest : public ::testing::Test {
protected:
    HostCache cache;
    std::shared_ptr<HeldLookups> held = std::make_shared<HeldLookups>();
    HeldLookups& lookups = *held;
    EventRecorder recorder;
    std::atomic<bool> abort = false;
    SimulatedNetwork network{RouteWithALoop()};
    tracing::TraceNames names{recorder, cache, abort, lookups.AsLookup()};
    std::thread trace;

    void SetUp() override
    {
        lookups.names = {{"192.0.2.1", "r1.test"}, {"192.0.2.3", "r3.test"}, {"198.51.100.7", "target.test"}};
    }
    void TearDown() override
    {
        // Releases the lookups before joining, so a trace still waiting on a held lookup can
        // finish.
        lookups.Release();
        if (trace.joinable()) trace.join();
    }

    // Runs the trace on its own thread, as the window does.
    void StartTrace()
    {
        // The thread captures this and is joined in TearDown or in the test itself. The target is
        // left at the options' default.
        trace = std::thread([this] {
            tracing::TraceOptions options;
            options.protocol = tracing::Protocol::Icmp;
            tracing::RunTrace(network, options, names, abort);
        });
    }
    void WaitForEvents(int count)
    {
        // Polls for up to 500 × 10 ms, which is 5 s. If the count is never reached, it returns
        // quietly and the expectation that follows fails.
        for (int i = 0; i < 500 && recorder.events().size() < count; ++i) std::this_thread::sleep_for(10ms);
    }
};

TEST_F(TraceNamesTest, RowsComeAtProbeSpeedAndNamesFollowSideBySide)
{
    StartTrace();

    // Every row is in while all three lookups are still out: together they cost one wait.
    ASSERT_TRUE(lookups.WaitForStarted(3));
    const QStringList rows = {"row 1", "row 2", "row 3", "row 4", "row 5"};
    WaitForEvents(rows.size());
    EXPECT_EQ(recorder.events(), rows);

    lookups.Release();
    trace.join();
    QStringList events = recorder.events();
    // There are five rows, four names in any order and the end. The end comes last, after every
    // name.
    ASSERT_EQ(events.size(), 10);
    EXPECT_EQ(events.mid(0, 5), rows);
    EXPECT_EQ(events.last(), "end Done");
    const QStringList nameEvents = events.mid(5, 4);
    EXPECT_EQ(QSet<QString>(nameEvents.begin(), nameEvents.end()),
              QSet<QString>({"name 1 r1.test", "name 3 r3.test", "name 4 r3.test", "name 5 target.test"}));
    EXPECT_EQ(lookups.Asked("192.0.2.3"), 1);  // a repeated address is looked up once
    EXPECT_EQ(lookups.Asked("192.0.2.2"), 0);  // a silent hop is not
}

TEST_F(TraceNamesTest, TheCacheAnswersFirstAndLearnsTheNamesFound)
{
    // The name is seeded in the cache, and lookups are released before the trace starts, so no
    // question blocks.
    RememberHostName(cache, "192.0.2.1", "cached.test");
    lookups.Release();
    StartTrace();
    trace.join();
    EXPECT_TRUE(recorder.events().contains("name 1 cached.test"));
    EXPECT_EQ(lookups.Asked("192.0.2.1"), 0);
    EXPECT_EQ(CachedHostName(cache, "198.51.100.7"), "target.test");
    EXPECT_EQ(CachedHostName(cache, "192.0.2.3"), "r3.test");
}

TEST_F(TraceNamesTest, AnAbortEndsTheTraceWithoutWaitingForNames)
{
    StartTrace();
    ASSERT_TRUE(lookups.WaitForStarted(3));
    WaitForEvents(5);
    // Raised only once all five rows are in, so the trace still closes as "Done" rather than
    // "Aborted!".
    abort = true;
    trace.join();
    const QStringList ended = recorder.events();
    EXPECT_EQ(ended.last(), "end Done");
    lookups.Release();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(recorder.events(), ended);  // late names are dropped
    // A name that arrives after the end is neither passed on nor stored in the cache.
    EXPECT_EQ(CachedHostName(cache, "198.51.100.7"), std::nullopt);
}

TEST(TraceNames, AnsweringTextThatIsNoAddressIsNotLookedUp)
{
    HostCache cache;
    auto lookups = std::make_shared<HeldLookups>();
    lookups->Release();
    EventRecorder recorder;
    std::atomic<bool> abort = false;
    tracing::TraceNames names(recorder, cache, abort, lookups->AsLookup());
    // A fourth octet over 255, only three parts, two "::" and a host name are not addresses. Each
    // yields a row and no name event, and the end follows at once.
    for (const char* address : {"192.0.2.300", "1.2.3", "fe80::1::2", "host.test"})
        names.HopSettled(tracing::HopResult{1, true, address, 1, {}});
    names.TraceEnded("Done", {});
    EXPECT_EQ(recorder.events(), QStringList({"row 1", "row 1", "row 1", "row 1", "end Done"}));
}

// The system lookup runs on several threads at once: each must get its own name.
TEST(TraceNames, ReverseLookupsOnSeveralThreadsEachGetTheirOwnName)
{
    class NamesOfAddresses final : public winsock::NameService {
    public:
        std::vector<uint32_t> AddressesOf(const std::string&) override { return {}; }
        // The name depends on the address, so a thread that received another thread's name would
        // be counted as wrong.
        std::optional<std::string> NameOf(uint32_t address) override
        {
            return "host-" + std::to_string(address) + std::string(200, 'x');  // long: never stored inline
        }
    } service;
    // The service is installed process-wide and removed after all the threads have joined.
    winsock::SetNameService(&service);
    std::atomic<int> wrong = 0;
    std::vector<std::thread> threads;
    for (int t = 1; t <= 8; ++t) {
        threads.emplace_back([t, &wrong] {
            const QString address = QStringLiteral("192.0.2.%1").arg(t);
            // The expected name is built with the same Ipv4 conversion of the address text that
            // the service receives.
            const QString expected = QString::fromStdString("host-" + std::to_string(Ipv4(address.toLatin1())) +
                                                           std::string(200, 'x'));
            // Eight threads each make 5000 lookups, and every mismatch adds to wrong.
            for (int i = 0; i < 5000; ++i)
                if (tracing::SystemReverseLookup(address) != expected) ++wrong;
        });
    }
    for (std::thread& thread : threads) thread.join();
    winsock::SetNameService(nullptr);
    EXPECT_EQ(wrong, 0);
}

}  // namespace
