#pragma once
// The main of a benchmark that needs a QApplication (widgets, or Qt's file
// and text classes), offscreen unless a display is asked for.

#include <QApplication>
#include <benchmark/benchmark.h>

inline int RunBenchmarksWithApplication(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
