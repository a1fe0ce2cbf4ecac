// Stopping Flashkit mid-run: batch mode ends the tool on SIGINT, SIGTERM and SIGHUP and exits as
// shells expect; on SIGKILL the tool dies with it. Runs the real program, the real avrdude and
// the emulated board; this test process is the subreaper, so an orphaned tool would land here.
#include "boardprocess.h"

#include "model/plistfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using namespace std::chrono_literals;

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The pid of the avrdude that the process started, once it runs.
pid_t toolOf(pid_t parent)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(parent));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray children = readFile(tasks.filePath(task + QStringLiteral("/children")));
        for (const QByteArray &child : children.split(' ')) {
            const pid_t pid = child.trimmed().toInt();
            if (pid > 0
                && readFile(QStringLiteral("/proc/%1/comm").arg(pid)).trimmed() == "avrdude")
                return pid;
        }
    }
    return 0;
}

// Starts the program with these arguments (the program's path first), its standard error into
// the file at stderrPath when one is given; 0 when it could not be started.
pid_t spawnFlashkit(std::vector<QByteArray> arguments, const QString &stderrPath = QString())
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stderrPath.isEmpty())
        posix_spawn_file_actions_addopen(&actions,
                                         STDERR_FILENO,
                                         QFile::encodeName(stderrPath).constData(),
                                         O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    std::vector<char *> argv;
    for (QByteArray &a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : 0;
}

// True once the process is gone (reaped here if it was orphaned to us).
bool endsWithin(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return true;
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// True once the process has taken the signal over, as /proc tells: a handler for it, or the signal
// blocked for a thread that waits for it; false after the limit.
bool takesOverWithin(pid_t pid, int signal, std::chrono::milliseconds limit)
{
    const quint64 bit = quint64(1) << (signal - 1);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const QList<QByteArray> lines = readFile(QStringLiteral("/proc/%1/status").arg(pid))
                                                .split('\n');
        for (const QByteArray &line : lines) {
            if (line.startsWith("SigCgt:") || line.startsWith("SigBlk:")) {
                if (line.mid(7).trimmed().toULongLong(nullptr, 16) & bit)
                    return true;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// How long a test waits for a process to end that must end: generous, as a busy machine may take
// many times as long as an idle one, and only reached when it never ends.
constexpr auto endCeiling = 30s;

QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + 7) ^ (i >> 5));
    return bytes;
}

} // namespace

TEST(StopSignals, BatchModeEndsTheToolAndNothingOutlivesFlashkit)
{
    if (!QFileInfo(QStringLiteral("/usr/bin/avrdude")).isExecutable())
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Row
    {
        const char *name;
        int signal;
        int expectedStatus; // -1: killed by the signal itself
    };
    const Row rows[] = {
            {"SIGINT", SIGINT, 130},
            {"SIGTERM", SIGTERM, 143},
            {"SIGHUP", SIGHUP, 129},
            {"SIGKILL: the parent-death signal", SIGKILL, -1},
    };
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("big.hex"));
    // All of the flash below the Uno's bootloader, which the checks before the run keep free.
    ASSERT_TRUE(IntelHex::write(image, pattern(32768 - 512)));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Slow page writes keep avrdude busy for several seconds.
        BoardProcess board({QStringLiteral("--page-delay-ms"), QStringLiteral("20")});
        ASSERT_TRUE(board.isReady());
        const QString session = dir.filePath(QStringLiteral("board.flashkit"));
        ASSERT_TRUE(PlistFile::write(session,
                                     {{"AVR Serial Port", board.linkName()}, {"hexPath", image}}));
        qputenv("FLASHKIT_EXTRA_PORTS", QFile::encodeName(board.linkPath()));
        const QString err = dir.filePath(QStringLiteral("stderr.txt"));
        const pid_t flashkit = spawnFlashkit({FLASHKIT_EXECUTABLE,
                                              "--batch",
                                              "program",
                                              QFile::encodeName(session)},
                                             err);
        ASSERT_NE(flashkit, 0);
        qunsetenv("FLASHKIT_EXTRA_PORTS");

        // Wait until the tool is writing the flash.
        pid_t tool = 0;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline
               && !(tool && readFile(err).contains("Writing |"))) {
            if (!tool)
                tool = toolOf(flashkit);
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_NE(tool, 0) << readFile(err).toStdString();
        ASSERT_TRUE(readFile(err).contains("Writing |")) << readFile(err).toStdString();

        ASSERT_EQ(::kill(flashkit, row.signal), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(flashkit, &status, 0), flashkit);
        if (row.expectedStatus < 0) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.signal);
        } else {
            EXPECT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), row.expectedStatus) << readFile(err).toStdString();
            EXPECT_TRUE(readFile(err).contains("[ Task runtime:")) << "the run was finished";
        }
        const bool toolEnded = endsWithin(tool, endCeiling);
        EXPECT_TRUE(toolEnded) << "avrdude outlived Flashkit";
        if (!toolEnded) {
            ::kill(tool, SIGKILL);
            ::waitpid(tool, nullptr, 0);
        }
    }
}

// A tool that writes nothing never meets a closed pipe: only the parent-death signal ends it.
TEST(StopSignals, SilentToolDiesWithFlashkitOnSigkill)
{
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    QTemporaryDir package;
    ASSERT_TRUE(QDir().mkpath(package.filePath(QStringLiteral("bin"))));
    const QString script = package.filePath(QStringLiteral("bin/avrdude"));
    {
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\nwhile :; do :; done\n");
    }
    ASSERT_TRUE(QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner));
    // The program's own settings, in the tests' private configuration folder; the package is
    // forgotten again when the test ends (a later test in this process would find it gone).
    struct PackageSetting
    {
        explicit PackageSetting(const QString &path)
        {
            settings.setValue(QStringLiteral("Developement Package"), path);
            settings.sync();
        }
        ~PackageSetting() { settings.remove(QStringLiteral("Developement Package")); }
        QSettings settings{qEnvironmentVariable("XDG_CONFIG_HOME")
                                   + QStringLiteral("/Flashkit/flashkit.conf"),
                           QSettings::IniFormat};
    } packageSetting(package.path());
    QTemporaryDir dir;
    const QString session = dir.filePath(QStringLiteral("board.flashkit"));
    // An ISP programmer: a bootloader's would be refused the fuse before the run.
    ASSERT_TRUE(PlistFile::write(session,
                                 {{"AVR Serial Port", "null"},
                                  {"programmer", "Atmel STK500 Version 1"},
                                  {"lFuse", "e2"}}));
    qputenv("FLASHKIT_EXTRA_PORTS", "/dev/null");
    const pid_t flashkit = spawnFlashkit(
            {FLASHKIT_EXECUTABLE, "--batch", "program", QFile::encodeName(session)});
    ASSERT_NE(flashkit, 0);
    qunsetenv("FLASHKIT_EXTRA_PORTS");
    pid_t tool = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!tool && std::chrono::steady_clock::now() < deadline) {
        tool = toolOf(flashkit);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(tool, 0);
    ASSERT_EQ(::kill(flashkit, SIGKILL), 0);
    ASSERT_EQ(::waitpid(flashkit, nullptr, 0), flashkit);
    const bool toolEnded = endsWithin(tool, endCeiling);
    EXPECT_TRUE(toolEnded) << "the tool outlived Flashkit";
    if (!toolEnded) {
        ::kill(tool, SIGKILL);
        ::waitpid(tool, nullptr, 0);
    }
}

// "flashkit nofile.flashkit" shows its alert before the program's event loop runs; a signal that
// arrives while it is open ends the program at once, not once a second signal comes.
TEST(StopSignals, WindowProgramEndsOnASignalDuringTheLaunchAlert)
{
    QTemporaryDir runtime;
    ASSERT_TRUE(QFile::setPermissions(runtime.path(),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // A folder of its own, so that no other running instance takes the file over.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The program says when a window (the alert) has been shown.
    qputenv("FLASHKIT_REPORT_SHOWN", "1");
    const QString err = runtime.filePath(QStringLiteral("stderr.txt"));
    const pid_t flashkit = spawnFlashkit({FLASHKIT_EXECUTABLE,
                                          QFile::encodeName(runtime.filePath(
                                                  QStringLiteral("nofile.flashkit")))},
                                         err);
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("FLASHKIT_REPORT_SHOWN");
    ASSERT_NE(flashkit, 0);

    // The alert is open; then past the start-up delay, so that the start-up timer has fired
    // inside it on any but a very busy machine (where the signal still comes inside the alert).
    const auto shown = std::chrono::steady_clock::now() + 60s;
    while (!readFile(err).contains("flashkit-window-shown 1")
           && ::waitpid(flashkit, nullptr, WNOHANG) == 0
           && std::chrono::steady_clock::now() < shown)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(readFile(err).contains("flashkit-window-shown 1")) << readFile(err).toStdString();
    std::this_thread::sleep_for(1000ms);
    ASSERT_EQ(::waitpid(flashkit, nullptr, WNOHANG), 0) << readFile(err).toStdString();
    ASSERT_EQ(::kill(flashkit, SIGTERM), 0);
    const auto deadline = std::chrono::steady_clock::now() + endCeiling;
    int status = 0;
    pid_t ended = 0;
    while (std::chrono::steady_clock::now() < deadline
           && (ended = ::waitpid(flashkit, &status, WNOHANG)) == 0)
        std::this_thread::sleep_for(20ms);
    if (ended != flashkit) {
        ::kill(flashkit, SIGKILL);
        ::waitpid(flashkit, nullptr, 0);
        FAIL() << "still running long after SIGTERM";
    }
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
}

// Batch mode waiting for a "(Dynamic)" port that never comes: a stop signal ends the wait at once
// (the search lasts 8 s by itself, longer on a busy machine) and the program exits as the signal
// asks, with no time-out refusal.
TEST(StopSignals, BatchPortSearchEndsOnTheSignal)
{
    QTemporaryDir dir;
    const QString session = dir.filePath(QStringLiteral("board.flashkit"));
    ASSERT_TRUE(PlistFile::write(session, {{"AVR Serial Port", "(Dynamic)"}}));
    const QString err = dir.filePath(QStringLiteral("stderr.txt"));
    const struct
    {
        const char *name;
        int signal;
    } rows[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const pid_t flashkit = spawnFlashkit({FLASHKIT_EXECUTABLE,
                                              "--batch",
                                              "hfuse",
                                              QFile::encodeName(session)},
                                             err);
        ASSERT_NE(flashkit, 0);

        // Once the program has taken the signal over, the search is about to begin or under
        // way: it lasts 8 s of pauses from its start.
        ASSERT_TRUE(takesOverWithin(flashkit, row.signal, 60s)) << readFile(err).toStdString();
        ASSERT_EQ(::waitpid(flashkit, nullptr, WNOHANG), 0) << readFile(err).toStdString();
        const auto signalled = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(flashkit, row.signal), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(flashkit, &status, 0), flashkit);
        const auto took = std::chrono::steady_clock::now() - signalled;

        EXPECT_LT(took, 6000ms) << "the search ran on after the signal";
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 128 + row.signal);
        EXPECT_FALSE(readFile(err).contains("timed out")) << readFile(err).toStdString();
    }
}
