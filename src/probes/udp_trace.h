#pragma once
// The route to a host found with UDP probes of rising time-to-live.

#include "probes/probe_flags.h"

#include <QString>

struct ResultsList;

// Adds one row per hop (three probes each, their mean time) and ends with one
// message row: "Done" at the target, "Host Unreachable!" when a hop repeats the
// address before it, "Aborted!" after the hop during which abortRequested was
// set, "ERROR!" when the host has no address or a hop's sockets cannot be set
// up. After hop 255 no message row follows.
void Trace(const QString& host, ResultsList& list, const ProbeFlags& flags);
