#pragma once
// The round trip of one probe from the clock readings around it.

#include <optional>

namespace icmp {

// Milliseconds from the send to the answer's arrival. monotonicMs is the
// difference of two monotonic clock readings taken at the send and when the
// answer is read; stampedMs, when the kernel stamped the answer, is that
// wall-clock stamp minus a wall-clock reading taken at the send; stampAgeMs,
// the wall-clock time from the stamp to the reading (others were read, or
// probes sent, first). The wall clock may be stepped (NTP) meanwhile, so the
// monotonic difference is the measure; the stamp, which leaves out the wait
// for the reading, stands in for it only when the two agree within about a
// millisecond once the stamp's age is taken off. When they disagree the whole
// monotonic difference stands.
double ArrivalRoundTripMs(double monotonicMs, std::optional<double> stampedMs, double stampAgeMs);

// The same for an answer matched to a probe, but nothing when the stamp, by
// clocks that agree, is older than the send: what arrived before the probe
// left answers another one, and would pass for an impossibly short round trip.
std::optional<double> AnswerRoundTripMs(double monotonicMs, std::optional<double> stampedMs, double stampAgeMs);

}  // namespace icmp
