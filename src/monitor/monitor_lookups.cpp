/*
 * MonitorLookups passes each round to the next sink under Shared's mutex and starts name and AS
 * lookups for new answering addresses on the lookup pool. Pool tasks hold Shared through a
 * shared_ptr, so they may outlive MonitorLookups. They report through Shared under the same mutex,
 * and once next is cleared their answers are dropped. MonitorEnded waits for the count of lookups
 * still out to reach zero, then fills the host cache and passes the end on once.
 */
#include "monitor/monitor_lookups.h"

#include "resolution/host_cache.h"

#include <QThreadPool>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace monitor {

namespace {

// The wait slice in MonitorEnded, so an abort is seen within 20 ms.
constexpr auto kAbortCheck = std::chrono::milliseconds(20);

}  // namespace

struct MonitorLookups::Shared {
    std::mutex mutex;
    std::condition_variable arrived;
    MonitorSink* next = nullptr;    // none once the run has ended
    std::set<QString> asked;        // every address looked up in this run
    int out = 0;                    // lookups not yet in
    std::map<QString, QString> foundNames;  // for the host cache at the end

    void NameArrived(const QString& address, const QString& name)
    {
        const std::lock_guard lock(mutex);
        if (next && !name.isEmpty()) {
            next->NameFound(address, name);
            // Only names that came from lookups are stored here; cache hits are not written back.
            foundNames[address] = name;
        }
        // Counted even when the answer is dropped, so the count still reaches zero.
        Done();
    }

    void AsnArrived(const QString& address, std::optional<uint32_t> asn)
    {
        const std::lock_guard lock(mutex);
        if (next && asn) next->AsnFound(address, *asn);
        Done();
    }

    void Done()
    {
        --out;
        arrived.notify_all();
    }
};

MonitorLookups::MonitorLookups(MonitorSink& next, const MonitorOptions& options, const std::atomic<bool>& abort)
    : shared_(std::make_shared<Shared>()), options_(options), abort_(abort)
{
    shared_->next = &next;
}

MonitorLookups::~MonitorLookups()
{
    const std::lock_guard lock(shared_->mutex);
    shared_->next = nullptr;
}

void MonitorLookups::RoundFinished(const Round& round)
{
    {
        const std::lock_guard lock(shared_->mutex);
        // After the run has ended, rounds are no longer passed on.
        if (!shared_->next) return;
        shared_->next->RoundFinished(round);
    }
    for (const HopSample& hop : round.hops)
        if (hop.answered && tracing::IsAddressText(hop.address)) LookUp(hop.address.toLower());
}

void MonitorLookups::LookUp(const QString& address)
{
    std::unique_lock lock(shared_->mutex);
    // A false second means the address was asked before in this run.
    if (!shared_->next || !shared_->asked.insert(address).second) return;
    if (options_.hostNames) {
        if (const std::optional<QString> cached = CachedHostName(*options_.hostNames, address)) {
            shared_->next->NameFound(address, *cached);
        } else {
            ++shared_->out;
            // The task captures the shared_ptr by value, which keeps Shared alive until its answer
            // is in.
            tracing::LookupPool().start([shared = shared_, lookup = options_.reverseLookup, address] {
                shared->NameArrived(address, lookup(address));
            });
        }
    }
    if (options_.lookUpAsns) {
        ++shared_->out;
        tracing::LookupPool().start([shared = shared_, lookup = options_.asnLookup, address] {
            shared->AsnArrived(address, lookup(address));
        });
    }
}

void MonitorLookups::MonitorEnded(const QString& failure)
{
    std::unique_lock lock(shared_->mutex);
    if (!shared_->next) return;
    while (shared_->out > 0 && !abort_) shared_->arrived.wait_for(lock, kAbortCheck);
    if (options_.hostNames)
        for (const auto& [address, name] : shared_->foundNames) RememberHostName(*options_.hostNames, address, name);
    shared_->next->MonitorEnded(failure);
    // Clearing next turns any later answers, rounds and ends into no-ops.
    shared_->next = nullptr;
}

}  // namespace monitor
