#pragma once
// The window's probes over simulated routes, put in through its seams: each
// network the window opens is a new simulated network of the route the test
// gives for that opening (or none: the opening fails), optionally paced to
// real time; a trace's hop names come from a table, optionally slowly. The
// window calls both on worker threads, so what they share sits behind a lock,
// and lives on with a lookup an abort left behind.

#include "simulated_network.h"
#include "window/frmMain.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class SimulatedProbes {
public:
    struct Opening {
        tracing::Protocol protocol;
        QString target;
        int tcpPort;
    };
    // The route of the n-th opening (from 0); nullopt: it fails with openFailure.
    using RouteOf = std::function<std::optional<SimulatedRoute>(int opening)>;

    void Install(frmMain& window)
    {
        window.openProbeNetwork = [shared = shared_](tracing::Protocol protocol, const QString& target,
                                                     QString& failure,
                                                     int tcpPort) -> std::unique_ptr<tracing::ProbeNetwork> {
            std::unique_lock lock(shared->mutex);
            const int n = int(shared->openings.size());
            shared->openings.push_back({protocol, target, tcpPort});
            const RouteOf routeOf = shared->routeOf;
            lock.unlock();
            std::optional<SimulatedRoute> route = routeOf(n);
            if (!route) {
                failure = shared->openFailure;
                return nullptr;
            }
            return std::make_unique<Paced>(std::move(*route), shared);
        };
        window.lookUpHopName = [shared = shared_](const QString& address) {
            std::this_thread::sleep_for(shared->nameDelay);
            const std::lock_guard lock(shared->mutex);
            ++shared->lookups;
            const auto found = shared->names.find(address);
            return found == shared->names.end() ? QStringLiteral("*") : found->second;
        };
    }

    // Set these before the command runs.
    void SetRoutes(RouteOf routeOf) { Locked()->routeOf = std::move(routeOf); }
    void SetRoute(const SimulatedRoute& route)
    {
        SetRoutes([route](int) { return route; });
    }
    void SetOpenFailure(const QString& failure) { Locked()->openFailure = failure; }
    void SetName(const QString& address, const QString& name) { Locked()->names[address] = name; }
    void SetNameDelay(std::chrono::milliseconds delay) { Locked()->nameDelay = delay; }
    // Real milliseconds per simulated millisecond that the network waits; 0: no real waits.
    void SetPace(double realPerSimulatedMs) { Locked()->pace = realPerSimulatedMs; }

    // Read these once the command has ended.
    std::vector<Opening> openings() const { return Locked()->openings; }
    std::vector<int> ttlsSent() const { return Locked()->ttlsSent; }
    double lastWaitMs() const { return Locked()->lastWaitMs; }  // from a probe's send to its end
    int lookups() const { return Locked()->lookups; }

private:
    struct Shared {
        std::mutex mutex;
        RouteOf routeOf = [](int) { return std::nullopt; };
        QString openFailure = QStringLiteral("Could not open the probe socket.");
        std::map<QString, QString> names;
        std::chrono::milliseconds nameDelay{0};
        double pace = 0;
        std::vector<Opening> openings;
        std::vector<int> ttlsSent;
        double lastWaitMs = 0;
        int lookups = 0;
    };

    class Paced final : public tracing::ProbeNetwork {
    public:
        Paced(SimulatedRoute route, std::shared_ptr<Shared> shared) : network_(std::move(route)), shared_(shared)
        {
            const std::lock_guard lock(shared->mutex);
            pace_ = shared->pace;
        }
        tracing::Sent Send(int ttl) override
        {
            const tracing::Sent sent = network_.Send(ttl);
            const std::lock_guard lock(shared_->mutex);
            shared_->ttlsSent.push_back(ttl);
            if (sent.probe >= 0) sentAtMs_[sent.probe] = network_.NowMs();
            return sent;
        }
        std::vector<tracing::Answer> Wait(int timeoutMs) override
        {
            const double before = network_.NowMs();
            std::vector<tracing::Answer> answers = network_.Wait(timeoutMs);
            if (pace_ > 0)
                std::this_thread::sleep_for(std::chrono::duration<double, std::milli>((network_.NowMs() - before) * pace_));
            return answers;
        }
        void Forget(int probe) override
        {
            network_.Forget(probe);
            const std::lock_guard lock(shared_->mutex);
            shared_->lastWaitMs = network_.NowMs() - sentAtMs_[probe];
        }
        double NowMs() const override { return network_.NowMs(); }

    private:
        SimulatedNetwork network_;
        std::shared_ptr<Shared> shared_;
        double pace_ = 0;
        std::map<int, double> sentAtMs_;
    };

    struct LockedShared {
        std::unique_lock<std::mutex> lock;
        Shared* shared;
        Shared* operator->() const { return shared; }
    };
    LockedShared Locked() const { return {std::unique_lock(shared_->mutex), shared_.get()}; }

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// A route of routers (silent where the address is empty) to a target.
inline SimulatedRoute RouteThrough(std::vector<std::pair<QString, double>> routers, const QString& target,
                                   double targetDelayMs)
{
    SimulatedRoute route;
    for (const auto& [address, delayMs] : routers) {
        SimulatedHop& router = route.routers.emplace_back();
        router.address = address;
        router.delayMs = delayMs;
        router.silent = address.isEmpty();
    }
    route.target.address = target;
    route.target.delayMs = targetDelayMs;
    return route;
}
