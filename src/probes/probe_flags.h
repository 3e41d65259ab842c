#pragma once
// The window's busy and abort flags, handed by reference to the routines that
// read or set them while the window's own handlers run in their event pumps.

struct ProbeFlags {
    bool abortRequested = false;
    bool probeRunning = false;
    bool multiPingRunning = false;
};
