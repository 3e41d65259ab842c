#pragma once
// The lookup that begins every command: what the user typed in txtDomain is
// resolved in the other direction (address to host name, name to address).

#include <QString>

class QLabel;
class QLineEdit;
class HostCache;

// What the lookup touches, all owned by the window. The lookup lets window
// events run twice; the window keeps itself and these alive until it returns.
struct TargetLookup {
    QLineEdit& txtDomain;
    QLineEdit& txtIP;
    QLabel& lblResult;
    QLabel& lblPing;
    QLabel& statusPanel;  // the status bar panel "pStatus"
    HostCache& hostCache;
    QString& targetAddress;
    QString& targetHostName;
};

// Resolves the target, shows the result in txtIP and puts it on the clipboard,
// and fills targetAddress and targetHostName. True when the command may go on:
// also for a typed address without a reverse name, whose host name stays empty
// and which leaves the clipboard alone.
// A run-time failure is shown as "Error <number>: <description>".
bool ResolveTarget(TargetLookup& lookup);
