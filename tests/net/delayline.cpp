// A delay line for the test bed: takes the packets of one netfilter queue and
// accepts each of them a fixed number of milliseconds after it arrived: after
// the kernel took it in, as its stamp says, so that a busy machine that reads
// the queue late does not lengthen the delay as no router would.
//
//   hopscan_delayline QUEUE MS
//
// Only packet metadata is copied out of the kernel; the ids wait in arrival
// order, which is also the order in which they fall due.
// netinet/in.h must come before the kernel headers that netfilter pulls in.
#include <netinet/in.h>
#include <poll.h>
#include <ctime>
#include <sys/socket.h>

#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

struct Held {
    uint32_t id;
    Clock::time_point due;
};

struct DelayLine {
    std::chrono::milliseconds delay;
    std::deque<Held> held;
    nfq_q_handle* queue = nullptr;
};

volatile std::sig_atomic_t stopRequested = 0;

// How long ago the kernel took the packet in; nothing when it carries no stamp.
std::optional<std::chrono::nanoseconds> AgeOf(nfq_data* data)
{
    timeval arrived{};
    if (nfq_get_timestamp(data, &arrived) != 0) return std::nullopt;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const auto age = std::chrono::seconds(now.tv_sec - arrived.tv_sec) +
                     std::chrono::nanoseconds(now.tv_nsec - arrived.tv_usec * 1000L);
    return std::max(age, std::chrono::nanoseconds(0));
}

int OnPacket(nfq_q_handle*, nfgenmsg*, nfq_data* data, void* context)
{
    auto& line = *static_cast<DelayLine*>(context);
    const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    const auto arrived = Clock::now() - AgeOf(data).value_or(std::chrono::nanoseconds(0));
    if (header) line.held.push_back({ntohl(header->packet_id), arrived + line.delay});
    return 0;
}

// The kernel stamps arriving packets only while some socket asks for stamps;
// this one does, for as long as the delay line runs.
bool AskForArrivalStamps()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    return fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

void ReleaseDue(DelayLine& line)
{
    const auto now = Clock::now();
    while (!line.held.empty() && line.held.front().due <= now) {
        nfq_set_verdict(line.queue, line.held.front().id, NF_ACCEPT, 0, nullptr);
        line.held.pop_front();
    }
}

// Exact to the nanosecond: a whole-millisecond wait would add up to 1 ms per hop.
timespec TimeToNextDue(const DelayLine& line)
{
    if (line.held.empty()) return {0, 200'000'000};  // wake now and then to see a stop request
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(line.held.front().due - Clock::now());
    if (wait.count() <= 0) return {0, 0};
    return {time_t(wait.count() / 1'000'000'000), long(wait.count() % 1'000'000'000)};
}

// Accepts whatever is still held, so stopping never loses a packet.
void ReleaseAll(DelayLine& line)
{
    for (const Held& h : line.held) nfq_set_verdict(line.queue, h.id, NF_ACCEPT, 0, nullptr);
    line.held.clear();
}

int Fail(const char* what)
{
    std::perror(what);
    return 1;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s QUEUE MS\n", argv[0]);
        return 2;
    }
    const auto queueNumber = uint16_t(std::stoi(argv[1]));
    DelayLine line{std::chrono::milliseconds(std::stoi(argv[2])), {}, nullptr};

    std::signal(SIGTERM, [](int) { stopRequested = 1; });
    std::signal(SIGINT, [](int) { stopRequested = 1; });

    if (!AskForArrivalStamps()) return Fail("arrival stamps");
    nfq_handle* handle = nfq_open();
    if (!handle) return Fail("nfq_open");
    line.queue = nfq_create_queue(handle, queueNumber, &OnPacket, &line);
    if (!line.queue) return Fail("nfq_create_queue");
    if (nfq_set_mode(line.queue, NFQNL_COPY_META, 0) < 0) return Fail("nfq_set_mode");

    const int fd = nfq_fd(handle);
    char buffer[8192] __attribute__((aligned));
    while (!stopRequested) {
        pollfd p{fd, POLLIN, 0};
        const timespec wait = TimeToNextDue(line);
        const int ready = ppoll(&p, 1, &wait, nullptr);
        if (ready < 0 && errno != EINTR) return Fail("poll");
        if (ready > 0) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) nfq_handle_packet(handle, buffer, int(n));
        }
        ReleaseDue(line);
    }
    ReleaseAll(line);
    nfq_destroy_queue(line.queue);
    nfq_close(handle);
    return 0;
}
