#pragma once

// What the program+verify benchmarks share: the 32 KiB image, avrdude's arguments for it, and a
// program timed with its output thrown away.
#include "boardprocess.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace ProgramBench {

// The 32 KiB test image.
inline QByteArray image()
{
    QByteArray image(32768, Qt::Uninitialized);
    for (int i = 0; i < image.size(); ++i)
        image[i] = char((i * 131 + 7) ^ (i >> 7));
    return image;
}

// Writes the test image into dir; its path.
inline QString writeImage(const QTemporaryDir &dir)
{
    const QString hex = dir.filePath(QStringLiteral("image.hex"));
    IntelHex::write(hex, image());
    return hex;
}

// Program and verify hex on the emulated board at port, as the session window asks avrdude.
inline QStringList arguments(const QString &port, const QString &hex)
{
    return {QStringLiteral("-c"),
            QStringLiteral("arduino"),
            QStringLiteral("-p"),
            QStringLiteral("m328p"),
            QStringLiteral("-P"),
            port,
            QStringLiteral("-B"),
            QStringLiteral("8.68"),
            QStringLiteral("-U"),
            QStringLiteral("flash:w:") + hex};
}

// Seconds the program took with its output thrown away, or a negative number when it failed.
inline double timedProgram(const char *program, const QStringList &arguments)
{
    std::vector<QByteArray> bytes{QByteArray(program)};
    for (const QString &argument : arguments)
        bytes.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &b : bytes)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed.count() : -1;
}

} // namespace ProgramBench
