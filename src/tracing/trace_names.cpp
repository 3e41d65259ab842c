#include "tracing/trace_names.h"

#include "platform/net/ipv6_text.h"
#include "resolution/host_cache.h"
#include "resolution/modIP_DomainsAPI.h"

#include <QThreadPool>
#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace tracing {

namespace {

// More than a trace's hops, so that all of its lookups wait side by side.
constexpr int kLookupsAtOnce = 32;
constexpr auto kAbortCheck = std::chrono::milliseconds(20);

// Lookups abandoned by an abort may still be out when the program ends; the
// pool waits for them then, as they use the sockets layer.
class LookupThreads final : public QThreadPool {
public:
    LookupThreads() { setMaxThreadCount(kLookupsAtOnce); }
};

}  // namespace

bool IsAddressText(const QString& text)
{
    const QByteArray bytes = text.toLatin1();
    in_addr ipv4{};
    return inet_pton(AF_INET, bytes.constData(), &ipv4) == 1 || platform::IsIpv6Text(bytes.toStdString());
}

QThreadPool& LookupPool()
{
    static LookupThreads pool;
    return pool;
}

QString SystemReverseLookup(const QString& address)
{
    return ReverseLookupHost(address, false);
}

struct TraceNames::Lookups {
    std::mutex mutex;
    std::condition_variable arrived;
    TraceSink* next = nullptr;  // none once the trace has ended
    std::map<QString, std::vector<int>> hopsWaiting;  // by address: hops whose lookup is out
    std::map<QString, QString> found;                 // by address: names looked up in this trace

    void Arrive(const QString& address, const QString& name)
    {
        const std::lock_guard lock(mutex);
        if (!next) return;
        for (const int hop : hopsWaiting[address]) next->NameFound(hop, name);
        hopsWaiting.erase(address);
        found[address] = name;
        arrived.notify_all();
    }
};

TraceNames::TraceNames(TraceSink& next, HostCache& hostCache, const std::atomic<bool>& abort, ReverseLookup lookup)
    : lookups_(std::make_shared<Lookups>()), hostCache_(hostCache), abort_(abort), lookup_(std::move(lookup))
{
    lookups_->next = &next;
}

TraceNames::~TraceNames()
{
    const std::lock_guard lock(lookups_->mutex);
    lookups_->next = nullptr;
}

void TraceNames::HopSettled(const HopResult& hop)
{
    Lookups& lookups = *lookups_;
    std::unique_lock lock(lookups.mutex);
    if (!lookups.next) return;
    lookups.next->HopSettled(hop);
    if (!hop.answered || !IsAddressText(hop.address)) return;
    const QString address = hop.address.toLower();
    if (const auto found = lookups.found.find(address); found != lookups.found.end())
        return lookups.next->NameFound(hop.hop, found->second);
    if (const auto waiting = lookups.hopsWaiting.find(address); waiting != lookups.hopsWaiting.end())
        return waiting->second.push_back(hop.hop);
    if (const std::optional<QString> cached = CachedHostName(hostCache_, address))
        return lookups.next->NameFound(hop.hop, *cached);
    lookups.hopsWaiting[address] = {hop.hop};
    lock.unlock();
    LookupPool().start([shared = lookups_, lookup = lookup_, address] { shared->Arrive(address, lookup(address)); });
}

void TraceNames::TraceEnded(const QString& closingMessage, const QString& failure)
{
    Lookups& lookups = *lookups_;
    std::unique_lock lock(lookups.mutex);
    if (!lookups.next) return;
    while (!lookups.hopsWaiting.empty() && !abort_) lookups.arrived.wait_for(lock, kAbortCheck);
    for (const auto& [address, name] : lookups.found) RememberHostName(hostCache_, address, name);
    lookups.next->TraceEnded(closingMessage, failure);
    lookups.next = nullptr;
}

}  // namespace tracing
