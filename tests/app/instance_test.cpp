// One Flashkit per user: the real program started as the first instance, later launches from
// other folders handing their files over, a socket left by a crashed instance, and messages that
// are not Flashkit's.
#include "app/instancechannel.h"
#include "model/plistfile.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <utility>

namespace {

QByteArray withLength(const QByteArray &body)
{
    const quint32 big = qToBigEndian(quint32(body.size()));
    return QByteArray(reinterpret_cast<const char *>(&big), 4) + body;
}

QByteArray item(const QByteArray &path)
{
    return withLength(path);
}

// A private runtime folder, home and settings for the launched programs, so that they meet only
// each other.
class Launches : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        for (const char *folder : {"runtime", "home", "boards", "other"})
            ASSERT_TRUE(QDir(m_dir.path()).mkpath(QString::fromLatin1(folder)));
        ASSERT_TRUE(QFile::setPermissions(path("runtime"),
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert("XDG_RUNTIME_DIR", path("runtime"));
        m_environment.insert("HOME", path("home"));
        m_environment.insert("XDG_CONFIG_HOME", path("home/.config"));
        m_environment.insert("QT_QPA_PLATFORM", "offscreen");
        m_environment.insert("QT_LOGGING_RULES", "flashkit.instance.info=true");
        m_savedRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(path("runtime")));
        for (const char *name : {"uno.flashkit", "duo.flashkit"})
            ASSERT_TRUE(PlistFile::write(path("boards/") + QString::fromLatin1(name),
                                         {{"programmer", "Arduino UNO"}}));
    }
    void TearDown() override
    {
        for (auto &process : m_processes) {
            process->kill();
            process->waitForFinished(30000);
        }
        qputenv("XDG_RUNTIME_DIR", m_savedRuntime);
    }

    QString path(const QString &name) const { return m_dir.filePath(name); }

    QProcess *launch(const QStringList &arguments, const QString &folder)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(m_environment);
        process->setWorkingDirectory(path(folder));
        process->setReadChannel(QProcess::StandardError);
        process->start(QStringLiteral(FLASHKIT_PROGRAM), arguments);
        EXPECT_TRUE(process->waitForStarted(30000));
        m_processes.push_back(std::move(process));
        return m_processes.back().get();
    }

    // The standard error of the first instance until it holds `text` `count` times.
    bool waitForLog(QProcess *process, const QString &text, int count = 1)
    {
        QElapsedTimer timer;
        timer.start();
        while (m_log.count(text) < count && timer.elapsed() < 60000) {
            process->waitForReadyRead(100);
            m_log += QString::fromLocal8Bit(process->readAllStandardError());
        }
        return m_log.count(text) >= count;
    }

    // A later launch: it must hand over and end with status 0.
    void expectHandedOver(const QStringList &arguments, const QString &folder)
    {
        QProcess *second = launch(arguments, folder);
        ASSERT_TRUE(second->waitForFinished(60000));
        EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second->exitCode(), 0) << second->readAllStandardError().toStdString();
    }

    QString opened(const QString &file) const
    {
        return QStringLiteral("opened \"%1\" in the window \"%1\"").arg(path(file));
    }

    QTemporaryDir m_dir;
    QProcessEnvironment m_environment;
    QByteArray m_savedRuntime;
    std::vector<std::unique_ptr<QProcess>> m_processes;
    QString m_log;
};

TEST_F(Launches, laterLaunchesHandTheirFilesToTheFirstAndExit)
{
    QProcess *first = launch({}, "home");
    ASSERT_TRUE(waitForLog(first, "listening on")) << m_log.toStdString();
    EXPECT_TRUE(m_log.contains(InstanceChannel::socketPath()));
    EXPECT_TRUE(InstanceChannel::socketPath().startsWith(path("runtime") + '/'));

    // Relative names from different folders reach the first instance as one absolute path.
    expectHandedOver({"uno.flashkit"}, "boards");
    EXPECT_TRUE(waitForLog(first, opened("boards/uno.flashkit"))) << m_log.toStdString();
    expectHandedOver({"../boards/./uno.flashkit", "../boards/duo.flashkit"}, "other");
    EXPECT_TRUE(waitForLog(first, opened("boards/uno.flashkit"), 2)) << m_log.toStdString();
    EXPECT_TRUE(waitForLog(first, opened("boards/duo.flashkit"))) << m_log.toStdString();

    // A launch without files asks the running instance for a new untitled window.
    expectHandedOver({}, "other");
    EXPECT_TRUE(waitForLog(first, "made the window \"Untitled ")) << m_log.toStdString();

    // Batch mode runs by itself: the session names no port, so it refuses with status 2.
    QProcess *batch = launch({"--batch", "fuse", "../boards/uno.flashkit"}, "other");
    ASSERT_TRUE(batch->waitForFinished(60000));
    EXPECT_EQ(batch->exitCode(), 2);
    EXPECT_TRUE(batch->readAllStandardError().contains("Port not selected"));

    // What is not a hand-over message is dropped and the instance keeps serving.
    const QByteArray garbage[] = {QByteArray("\xff\xff\xff\xff", 4),
                                  withLength(item("relative.flashkit"))};
    for (const QByteArray &bytes : garbage) {
        QLocalSocket socket;
        socket.connectToServer(InstanceChannel::socketPath());
        ASSERT_TRUE(socket.waitForConnected(30000));
        socket.write(bytes);
        socket.waitForBytesWritten(30000);
        socket.waitForDisconnected(30000);
        EXPECT_NE(socket.readAll(), QByteArray(1, InstanceChannel::acknowledgement));
    }
    EXPECT_TRUE(waitForLog(first, "dropped a hand-over message", 2)) << m_log.toStdString();
    EXPECT_FALSE(m_log.contains("relative.flashkit"));
    // A launch that stalls halfway through its message holds up no other, and is dropped in time.
    QLocalSocket stalled;
    stalled.connectToServer(InstanceChannel::socketPath());
    ASSERT_TRUE(stalled.waitForConnected(30000));
    stalled.write(QByteArray("\0\0", 2));
    stalled.waitForBytesWritten(30000);
    expectHandedOver({"duo.flashkit"}, "boards");
    EXPECT_TRUE(waitForLog(first, opened("boards/duo.flashkit"), 2)) << m_log.toStdString();
    EXPECT_TRUE(waitForLog(first, "dropped a connection that sent no whole message"))
            << m_log.toStdString();
    EXPECT_TRUE(stalled.waitForDisconnected(30000));
    EXPECT_EQ(first->state(), QProcess::Running);
}

// Launches started together make one instance: one at a time looks for it under the launch lock
// (held here at first, so that all of them wait for it), so one becomes it and the others hand
// their files over.
TEST_F(Launches, launchesStartedTogetherMakeOneInstance)
{
    const QByteArray lockFile = QFile::encodeName(InstanceChannel::socketPath()
                                                  + InstanceChannel::launchLockSuffix);
    const int held = ::open(lockFile.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::vector<QProcess *> launched;
    for (const char *name : {"uno.flashkit", "duo.flashkit", "uno.flashkit"})
        launched.push_back(launch({QString::fromLatin1(name)}, "boards"));
    QTest::qWait(700);
    for (QProcess *process : launched) {
        EXPECT_EQ(process->state(), QProcess::Running);
        EXPECT_FALSE(process->readAllStandardError().contains("listening on"));
    }
    ::close(held);

    const auto running = [&launched] {
        std::vector<QProcess *> still;
        for (QProcess *process : launched) {
            if (process->state() != QProcess::NotRunning)
                still.push_back(process);
        }
        return still;
    };
    QElapsedTimer timer;
    timer.start();
    // A process's end is noticed only while waiting on it: each is waited on in turn.
    while (running().size() > 1 && timer.elapsed() < 60000) {
        for (QProcess *process : running())
            process->waitForFinished(50);
    }
    const std::vector<QProcess *> serving = running();
    for (QProcess *process : launched) {
        if (process->state() != QProcess::NotRunning)
            continue;
        EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process->exitCode(), 0) << process->readAllStandardError().toStdString();
    }
    // Whichever launch serves, it takes the other two's files.
    ASSERT_EQ(serving.size(), 1u);
    EXPECT_TRUE(waitForLog(serving.front(), "received", 2)) << m_log.toStdString();
    EXPECT_FALSE(m_log.contains("launch lock")) << m_log.toStdString();
}

TEST_F(Launches, aSocketLeftByACrashedInstanceIsReplaced)
{
    // A bound socket whose process is gone: the file stays and nobody answers.
    const QByteArray socketFile = QFile::encodeName(InstanceChannel::socketPath());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(std::size_t(socketFile.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketFile.constData(), std::size_t(socketFile.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(QFileInfo::exists(InstanceChannel::socketPath()));

    QProcess *first = launch({"uno.flashkit"}, "boards");
    ASSERT_TRUE(waitForLog(first, "listening on")) << m_log.toStdString();
    EXPECT_TRUE(m_log.contains("removing the stale socket"));
    expectHandedOver({"../boards/duo.flashkit"}, "other");
    EXPECT_TRUE(waitForLog(first, opened("boards/duo.flashkit"))) << m_log.toStdString();
}

// Without a runtime folder the socket lives in a folder of the user's own inside the temporary
// folder; whatever else stands at that folder's name (made first by another user, open to others,
// a link) turns the hand-over off rather than be trusted.
TEST(InstanceFallback, socketOnlyInAPrivateFolderOfTheUsersOwn)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    struct RestoreEnvironment
    {
        QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        QByteArray tmp = qgetenv("TMPDIR");
        ~RestoreEnvironment()
        {
            for (auto [name, value] : {std::pair{"XDG_RUNTIME_DIR", runtime}, {"TMPDIR", tmp}}) {
                if (value.isNull())
                    qunsetenv(name);
                else
                    qputenv(name, value);
            }
        }
    } restore;
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    const QString folder = tmp.filePath(QStringLiteral("flashkit-%1").arg(::getuid()));
    const QByteArray folderName = QFile::encodeName(folder);

    enum class Plant { Nothing, PrivateFolder, OpenFolder, OthersFolder, Link, File };
    const struct
    {
        const char *name;
        Plant plant;
        bool usable;
    } rows[] = {
            {"nothing there: made private", Plant::Nothing, true},
            {"a private folder of ours", Plant::PrivateFolder, true},
            {"a folder others may enter", Plant::OpenFolder, false},
            {"a link to a private folder of ours", Plant::Link, false},
            {"a file", Plant::File, false},
            {"another user's folder", Plant::OthersFolder, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QDir(folder).removeRecursively();
        QFile::remove(folder);
        QDir(tmp.filePath("target")).removeRecursively();
        switch (row.plant) {
        case Plant::Nothing:
            break;
        case Plant::PrivateFolder:
            ASSERT_EQ(::mkdir(folderName.constData(), 0700), 0);
            break;
        case Plant::OpenFolder:
            ASSERT_EQ(::mkdir(folderName.constData(), 0700), 0);
            ASSERT_EQ(::chmod(folderName.constData(), 0777), 0);
            break;
        case Plant::OthersFolder:
            ASSERT_EQ(::mkdir(folderName.constData(), 0700), 0);
            if (::chown(folderName.constData(), 65534, 65534) != 0)
                GTEST_SKIP() << "a folder cannot be given to another user here (needs root)";
            break;
        case Plant::Link:
            ASSERT_EQ(::mkdir(QFile::encodeName(tmp.filePath("target")).constData(), 0700), 0);
            ASSERT_TRUE(QFile::link(tmp.filePath("target"), folder));
            break;
        case Plant::File: {
            QFile file(folder);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            break;
        }
        }
        QString problem;
        const QString socket = InstanceChannel::socketPath(&problem);
        InstanceChannel channel;
        const InstanceChannel::Outcome outcome = channel.start({});
        if (row.usable) {
            EXPECT_EQ(socket, folder + QStringLiteral("/flashkit-%1.socket").arg(::getuid()));
            EXPECT_EQ(QFileInfo(folder).permissions() & 0x0077, 0) << "open to others";
            EXPECT_EQ(outcome, InstanceChannel::Outcome::Serving);
            EXPECT_TRUE(QFileInfo::exists(socket));
        } else {
            EXPECT_EQ(socket, QString());
            EXPECT_TRUE(problem.contains(folder)) << problem.toStdString();
            EXPECT_EQ(outcome, InstanceChannel::Outcome::Alone);
        }
        // Nothing is ever put straight into the shared folder.
        const QStringList shared = QDir(tmp.path())
                                           .entryList(QDir::AllEntries | QDir::System
                                                      | QDir::NoDotAndDotDot);
        for (const QString &entry : shared)
            EXPECT_TRUE(entry == QFileInfo(folder).fileName() || entry == "target")
                    << entry.toStdString();
    }
}

TEST(InstanceMessage, onlyWellFormedListsOfAbsolutePathsAreTaken)
{
    const QStringList paths{"/home/ü/boards/uno.flashkit", "/tmp/a b%.flashkit"};
    const QByteArray message = InstanceChannel::encode(paths);
    EXPECT_EQ(qFromBigEndian<quint32>(message.constData()), quint32(message.size() - 4));
    EXPECT_EQ(InstanceChannel::decode(message.mid(4)), paths);
    EXPECT_EQ(InstanceChannel::decode({}), QStringList());

    struct Row
    {
        const char *name;
        QByteArray body;
    };
    const Row rows[] = {
            {"relative path", item("boards/uno.flashkit")},
            {"empty path", item("")},
            {"NUL inside", item(QByteArray("/a\0b", 4))},
            {"not UTF-8", item("/a\xff")},
            {"length beyond the body", item("/a").left(5)},
            {"a torn length", item("/a") + QByteArray("\0\0", 2)},
    };
    for (const Row &row : rows)
        EXPECT_FALSE(InstanceChannel::decode(row.body)) << row.name;
}

} // namespace
