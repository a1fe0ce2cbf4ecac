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
#include <memory>
#include <thread>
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
    // The last run's thread lets go of the runner's state (and with it the client) just after the
    // run has ended: wait for that, so it never races the teardown of the application.
    ~ConsoleBench()
    {
        runner.reset();
        for (int i = 0; i < 2000 && client.use_count() > 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        client->detach();
    }

    // Runs the request while the main thread serves the run thread from its event loop, as in the
    // program; the run's last step wakes the loop.
    RunResult run(Runner::Request request)
    {
        QEventLoop loop;
        request.afterRun = [&loop](RunnerClient &, const RunResult &) {
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        };
        const std::shared_future<RunResult> future = runner->request(std::move(request));
        loop.exec();
        return future.get();
    }

    QPlainTextEdit view;
    Console console{&view};
    NoDialogs dialogs;
    std::shared_ptr<ConsoleRunnerClient> client = ConsoleRunnerClient::create(&console,
                                                                              nullptr,
                                                                              &dialogs);
    std::unique_ptr<Runner> runner = std::make_unique<Runner>(client);
};

inline double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
