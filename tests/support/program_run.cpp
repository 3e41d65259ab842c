/*
 * Runs the program as a child with its display variables removed, optionally sends it SIGINT, and
 * collects its exit code and both output streams. ReportRows splits a printed report into CRLF
 * lines and drops the first four, its heading.
 */
#include "program_run.h"

#include <QProcess>
#include <QThread>
#include <csignal>

ProgramRun RunProgram(const QString& program, const QStringList& arguments, int interruptAfterMs, int timeoutMs)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) environment.remove(name);
    child.setProcessEnvironment(environment);
    child.start(program, arguments);
    if (!child.waitForStarted()) return {};
    // SIGINT is sent only if the child is still running after interruptAfterMs.
    if (interruptAfterMs >= 0 && !child.waitForFinished(interruptAfterMs)) ::kill(pid_t(child.processId()), SIGINT);
    ProgramRun run;
    // A timeout or a crash leaves exitCode at -1.
    if (!child.waitForFinished(timeoutMs)) {
        child.kill();
        child.waitForFinished();
    } else if (child.exitStatus() == QProcess::NormalExit) {
        run.exitCode = child.exitCode();
    }
    run.output = child.readAllStandardOutput();
    run.errors = child.readAllStandardError();
    return run;
}

QStringList ReportRows(const QByteArray& report)
{
    QStringList lines = QString::fromLatin1(report).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    return lines.mid(4);
}
