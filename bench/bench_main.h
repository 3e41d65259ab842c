#pragma once
// The main of a benchmark that needs a QApplication (widgets, or Qt's file
// and text classes), offscreen unless a display is asked for.

#include "platform/messages.h"

#include <QApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdio>

inline int RunBenchmarksWithApplication(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Before the QApplication of a program that drives the real window: offscreen
// unless a display is asked for, its preferences and runtime files in `home`,
// so no user's settings are read or changed, and message boxes as lines on
// stderr, so none waits for a click.
inline void UseScratchHome(const QTemporaryDir& home)
{
    platform::SetMessageBoxHandler([](const QString& text, platform::MessageIcon) {
        std::fprintf(stderr, "message box: %s\n", qPrintable(text));
    });
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) qputenv("XDG_RUNTIME_DIR", home.path().toLocal8Bit());
}
