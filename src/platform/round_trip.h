#pragma once
// The round trip of one echo from the clock readings around it.

#include <cstdint>
#include <optional>

namespace icmp {

// Whole milliseconds from the send to the answer. monotonicMs is the
// difference of two monotonic clock readings taken around the send and the
// receive; stampedMs, when the kernel stamped the answer, is that wall-clock
// stamp minus a wall-clock reading taken at the send. The wall clock may be
// stepped (NTP) between the two, so the monotonic difference is the measure,
// and the stamp, which leaves out the wake-up after the answer came, refines
// it only when the two agree within about a millisecond.
uint32_t RoundTripMilliseconds(double monotonicMs, std::optional<double> stampedMs);
// The same choice, unrounded and unclamped (for a round trip in microseconds).
double RefinedRoundTripMs(double monotonicMs, std::optional<double> stampedMs);
// The same for an answer read some time after it arrived (other answers were
// read first, or other probes sent): stampAgeMs, the wall-clock time from the
// kernel's stamp to the reading, is taken off the monotonic difference before
// the two are compared, so the answer's time does not grow with the wait for
// its reading. When they disagree the whole monotonic difference stands.
double ArrivalRoundTripMs(double monotonicMs, std::optional<double> stampedMs, double stampAgeMs);

}  // namespace icmp
