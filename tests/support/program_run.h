#pragma once
// Runs a copy of the program as a child, as a user's shell would, without a
// display: no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM in its environment.

#include <QByteArray>
#include <QStringList>

struct ProgramRun {
    int exitCode = -1;  // -1: it did not end by itself in time
    QByteArray output;
    QByteArray errors;
};

// interruptAfterMs >= 0: sends SIGINT (Ctrl+C) that long after the start.
ProgramRun RunProgram(const QString& program, const QStringList& arguments, int interruptAfterMs = -1,
                      int timeoutMs = 30000);

// The rows of a text report as the program prints it: the lines after its heading.
QStringList ReportRows(const QByteArray& report);
