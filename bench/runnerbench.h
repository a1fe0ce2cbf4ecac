#pragma once

#include "benchstats.h"
#include "platform/dialogs.h"
#include "session/console.h"
#include "session/consolerunnerclient.h"
#include "tool/runner.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPlainTextEdit>

#include <algorithm>
#include <chrono>
#include <vector>

// Shared by the runner benchmarks: a console on an offscreen view with a runner reporting into it,
// as in a session window.
struct ConsoleBench
{
    class NoDialogs : public Dialogs
    {
    public:
        void alert(const QString &, const QString &) override {}
        CloseAnswer askToSave(const QString &) override { return CloseAnswer::Cancel; }
        std::optional<QString> chooseOpenPath(const OpenOptions &) override { return {}; }
        std::optional<QString> chooseSavePath(const QString &,
                                              const QString &,
                                              const QString &) override
        {
            return {};
        }
    };

    ConsoleBench()
    {
        view.resize(600, 400);
        view.show();
    }

    // Runs the request while the main thread serves the run thread from its event loop, as in the
    // program; the run's last step wakes the loop.
    RunResult run(Runner::Request request)
    {
        QEventLoop loop;
        request.afterRun = [&loop](RunnerClient &, const RunResult &) {
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        };
        const std::shared_future<RunResult> future = runner.request(std::move(request));
        loop.exec();
        return future.get();
    }

    QPlainTextEdit view;
    Console console{&view};
    NoDialogs dialogs;
    Runner runner{ConsoleRunnerClient::create(&console, nullptr, &dialogs)};
};

inline double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
