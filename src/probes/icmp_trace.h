#pragma once
// The route to a host found with ICMP echo requests of rising time-to-live.

#include "probes/probe_flags.h"

#include <QString>

struct ResultsList;

// Sends echo requests with TTL 1, 2, ... 255 to the dotted address `addressText`
// (ICMPv6 echo requests with that hop limit to an IPv6 address);
// a TTL that goes unanswered is tried again. Adds one row per answered TTL and
// ends with one message row: "Host Unreachable!" after four unanswered probes
// in a row, else "Done" once the target itself answered, else "Aborted!" when
// abortRequested is set; "ERROR!" when no session or no ICMP handle opens.
// After TTL 255 no message row follows.
void TraceIcmp(const QString& addressText, ResultsList& list, const ProbeFlags& flags);
