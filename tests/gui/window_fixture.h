#pragma once
// A main window opened offscreen on a throw-away cache file, with the stored
// preferences emptied first.

#include "test_support.h"
#include "window/frmMain.h"
#include "window/preferences.h"
#include "window/route_monitor_window.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <functional>
#include <map>
#include <memory>

class WindowFixture : public ::testing::Test {
protected:
    MessageBoxRecorder boxes;
    QTemporaryDir dir;
    std::unique_ptr<frmMain> window;

    void SetUp() override { OpenPreferences()->remove(QString()); }

    QString cachePath() const { return dir.filePath(QStringLiteral("cache.dat")); }

    static void Store(const std::map<QString, QString>& values)
    {
        auto settings = OpenPreferences();
        for (const auto& [key, value] : values) settings->setValue(key, value);
    }

    static QVariant Stored(const QString& key) { return OpenPreferences()->value(key); }

    frmMain& Open()
    {
        window = std::make_unique<frmMain>(cachePath());
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return *window;
    }

    // Resizes the client area and lets the resize reach the window.
    void Resize(int width, int height)
    {
        window->resize(width, height);
        EXPECT_TRUE(QTest::qWaitFor([&] { return window->size() == QSize(width, height); }, 1000));
        QCoreApplication::processEvents();
    }

    // The list's row i as its four texts, and how many rows it has.
    QStringList Row(int i) const
    {
        QStringList cells;
        for (int c = 0; c < 4; ++c) cells << window->lvTrace->topLevelItem(i)->text(c);
        return cells;
    }
    int Rows() const { return window->lvTrace->topLevelItemCount(); }

    template <class T>
    T& Find(const char* name)
    {
        T* found = window->findChild<T*>(QLatin1String(name));
        EXPECT_NE(found, nullptr) << name;
        return *found;
    }

    // Runs the Monitor command until `act` (called each 5 ms on the GUI thread
    // while it runs) has stopped it, or for `giveUpMs` at most; returns the monitor's window.
    RouteMonitorWindow& Monitor(const std::function<void(RouteMonitorWindow&)>& act, int giveUpMs = 5000)
    {
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (window->routeMonitor && window->routeMonitor->running()) act(*window->routeMonitor);
        });
        poll.start(5);
        QTimer giveUp;
        giveUp.setSingleShot(true);
        QObject::connect(&giveUp, &QTimer::timeout, [&] {
            ADD_FAILURE() << "the run did not stop";
            window->flags.abortRequested = true;
        });
        giveUp.start(giveUpMs);
        window->cmdMonitor->click();
        EXPECT_NE(window->routeMonitor, nullptr);
        return *window->routeMonitor;
    }
};
