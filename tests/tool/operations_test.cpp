// Fuse reads through the runner with small tool scripts that write the fuse-value file the way
// avrdude does (or badly), where the real tool cannot produce the case.
#include "fakeportregistry.h"
#include "recordingclient.h"
#include "recordingpause.h"

#include "model/catalogues.h"
#include "model/sessionsettings.h"
#include "tool/operations.h"
#include "tool/runner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <sys/stat.h>

namespace {

// A package folder whose bin/avrdude writes, for each memory, the given first line into the file
// of its "-U" argument (no line: no file), and logs its arguments. It waits a while first: the
// pause is a shell command.
class ScriptPackage
{
public:
    explicit ScriptPackage(const QMap<QString, QByteArray> &lines,
                           const QByteArray &pause = "sleep 0.1")
    {
        QDir(m_dir.path()).mkpath(QStringLiteral("bin"));
        QByteArray script = "#!/bin/sh\n"
                            "for a in \"$@\"; do case \"$a\" in *:r:*:i) item=\"$a\";; esac; done\n"
                            "printf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/calls.log\"\n"
                            "mem=${item%%:*}; rest=${item#*:r:}; file=${rest%:i}\n"
                            + pause + "\ncase \"$mem\" in\n";
        for (auto it = lines.cbegin(); it != lines.cend(); ++it)
            script += it.key().toLatin1() + ") printf '%s' '" + it.value() + "' > \"$file\";;\n";
        script += "esac\necho \"avrdude done.  Thank you.\" >&2\n";
        QFile file(toolPath());
        file.open(QIODevice::WriteOnly);
        file.write(script);
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner
                            | QFileDevice::ExeOwner);
    }
    QString toolPath() const { return m_dir.filePath(QStringLiteral("bin/avrdude")); }

private:
    QTemporaryDir m_dir;
};

// A private TMPDIR for the test, so leftovers of fuse reads can be counted.
class PrivateTmp
{
public:
    PrivateTmp()
        : m_old(qgetenv("TMPDIR"))
    {
        qputenv("TMPDIR", QFile::encodeName(m_dir.path()));
    }
    ~PrivateTmp()
    {
        if (m_old.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", m_old);
    }
    // What fuse reads left behind.
    QStringList entries() const
    {
        return QDir(m_dir.path())
                .entryList({QStringLiteral("flashkit-fuse-*")},
                           QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_old;
};

// One session's run machinery with a listed port and the default programmer and part.
struct Session
{
    FakePortRegistry registry;
    RecordingPause pause;
    std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
    Runner runner;
    ChipOperations operations{runner, registry, pause};
    Board selection = Board::of(QStringLiteral("arduino"), QStringLiteral("m328p"))
                              .onlyPort(QStringLiteral("/dev/ttyACM0"));

    explicit Session(std::chrono::milliseconds timeLimit = Runner::defaultTimeLimit)
        : runner(client, timeLimit)
    {}
};

RunResult waitFor(const ChipOperations::Started &started)
{
    if (!started || started->wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return {};
    return started->get();
}

} // namespace

TEST(FuseRead, ResultFollowsTheRunTimeLineAndTheFolderGoes)
{
    struct Row
    {
        const char *name;
        ChipOperations::FuseKind kind;
        QByteArray line; // empty: the tool writes no file
        QString expected;
    };
    const Row rows[] = {
            {"a value",
             ChipOperations::hFuse,
             ":01000000D926\n",
             "\nValue of Fuse High Byte is 0xd9\n\n"},
            {"no file",
             ChipOperations::eFuse,
             {},
             "\nDevice does not have a Fuse Extended Byte\n\n"},
            {"a file too short to hold the byte",
             ChipOperations::lFuse,
             ":0100\n",
             ChipOperations::fuseReport(QStringLiteral("Fuse Low Byte"),
                                        {FuseValueFile::Outcome::Unreadable, 0})},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        PrivateTmp tmp;
        QMap<QString, QByteArray> lines;
        if (!row.line.isEmpty())
            lines.insert(QString::fromLatin1(row.kind.memory), row.line);
        ScriptPackage package(lines);
        Session session;

        const RunResult result = waitFor(
                session.operations.getFuse(QString::fromLatin1(row.kind.memory),
                                           QString::fromLatin1(row.kind.displayName),
                                           session.selection,
                                           package.toolPath()));
        EXPECT_TRUE(result.launched);
        const QList<RecordingClient::Event> events = session.client->events();
        ASSERT_GE(events.size(), 3);
        // The echo names a file in a private folder under TMPDIR, never the shared fixed path.
        const QString echo = events.first().text;
        const QRegularExpression form(
                QStringLiteral("^-c arduino -p m328p -P /dev/ttyACM0 -n -v -B "
                               "8\\.68 -U %1:r:%2/flashkit-fuse-[^/ ]+/"
                               "avrFuseValue:i \n\n$")
                        .arg(QString::fromLatin1(row.kind.memory),
                             QRegularExpression::escape(tmp.path())));
        EXPECT_TRUE(form.match(echo).hasMatch()) << echo.toStdString();
        // Last print: the result, after the run-time line.
        int last = -1;
        int runtime = -1;
        for (int i = 0; i < events.size(); ++i) {
            if (events.at(i).type != RecordingClient::Event::Print)
                continue;
            last = i;
            if (events.at(i).text.startsWith(QStringLiteral("[ Task runtime:")))
                runtime = i;
        }
        ASSERT_GE(last, 0);
        EXPECT_EQ(events.at(last).kind, RunnerClient::TextKind::Result);
        EXPECT_EQ(events.at(last).text, row.expected);
        EXPECT_GE(runtime, 0);
        EXPECT_LT(runtime, last);
        EXPECT_TRUE(tmp.entries().isEmpty()) << tmp.entries().join(u' ').toStdString();
    }
}

TEST(FuseRead, OverlappingReadsKeepTheirOwnValues)
{
    // Two requests in a row: the second one's file must not be the first one's (the second request
    // would otherwise delete or overwrite what the first run wrote).
    PrivateTmp tmp;
    ScriptPackage package({{QStringLiteral("hfuse"), ":01000000D926\n"},
                           {QStringLiteral("lfuse"), ":0100000062FF\n"}});
    Session session;
    const auto first = session.operations.getFuse(QStringLiteral("hfuse"),
                                                  QStringLiteral("Fuse High Byte"),
                                                  session.selection,
                                                  package.toolPath());
    const auto second = session.operations.getFuse(QStringLiteral("lfuse"),
                                                   QStringLiteral("Fuse Low Byte"),
                                                   session.selection,
                                                   package.toolPath());
    waitFor(first);
    waitFor(second);
    // The runs are serialised in either order; each result is its own byte.
    const QString results = session.client->text(RunnerClient::TextKind::Result);
    const QString high = QStringLiteral("\nValue of Fuse High Byte is 0xd9\n\n");
    const QString low = QStringLiteral("\nValue of Fuse Low Byte is 0x62\n\n");
    EXPECT_TRUE(results == high + low || results == low + high) << results.toStdString();
    EXPECT_TRUE(tmp.entries().isEmpty());
}

// A read whose run was cut short says so; the device is not blamed for a byte it was never asked
// for. (The tool writes no file; the runs that are cut short would never end by themselves.)
TEST(FuseRead, RunCutShortIsNotAMissingFuse)
{
    const QByteArray endless = "while :; do sleep 0.02; done";
    struct Row
    {
        const char *name;
        QByteArray pause;
        std::chrono::milliseconds timeLimit;
        bool abort;
        QString expected;
    };
    const Row rows[] = {
            {"timed out",
             endless,
             std::chrono::milliseconds(20),
             false,
             "\nThe Fuse High Byte was not read: avrdude timed out\n\n"},
            {"aborted",
             endless,
             Runner::defaultTimeLimit,
             true,
             "\nThe Fuse High Byte was not read: the run was aborted\n\n"},
            {"ended by itself",
             "sleep 0.1",
             Runner::defaultTimeLimit,
             false,
             "\nDevice does not have a Fuse High Byte\n\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        PrivateTmp tmp;
        ScriptPackage package({}, row.pause);
        Session session(row.timeLimit);
        const auto started = session.operations.getFuse(QStringLiteral("hfuse"),
                                                        QStringLiteral("Fuse High Byte"),
                                                        session.selection,
                                                        package.toolPath());
        if (row.abort) {
            // Abort once the run holds the gate (the button shows), as a user could.
            auto shown = [&] {
                for (const RecordingClient::Event &event : session.client->events())
                    if (event.type == RecordingClient::Event::AbortShown)
                        return true;
                return false;
            };
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!shown() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            session.runner.sendAbort();
        }
        const RunResult result = waitFor(started);
        EXPECT_TRUE(result.launched);
        EXPECT_EQ(session.client->text(RunnerClient::TextKind::Result), row.expected);
    }
}

TEST(FuseRead, RefusedRequestLeavesNoFolder)
{
    PrivateTmp tmp;
    ScriptPackage package({});
    Session session;
    session.selection.programmer.clear();
    const auto started = session.operations.getFuse(QStringLiteral("hfuse"),
                                                    QStringLiteral("Fuse High Byte"),
                                                    session.selection,
                                                    package.toolPath());
    EXPECT_FALSE(started.has_value());
    ASSERT_NE(started.refusal(), nullptr);
    EXPECT_EQ(started.refusal()->message, QStringLiteral("Programmer not selected."));
    EXPECT_TRUE(session.client->events().isEmpty());
    EXPECT_TRUE(tmp.entries().isEmpty());
}

namespace {

// A dump name that cannot take a dump stops the dump before the chip is read: the tool is never
// started, and no private folder is left in the dump folder.
TEST(DumpRefusal, ANameThatCannotTakeTheDumpIsRefusedBeforeTheToolRuns)
{
    ScriptPackage package({});
    QTemporaryDir dumps;
    struct Case
    {
        const char *name;
        QString path;
        bool fifo; // or a folder
        const char *reason;
    };
    const Case cases[] = {
            {"FifoAtTheFlashName",
             dumps.filePath(QStringLiteral("avrFlashFile.hex")),
             true,
             "it is a FIFO, not a file"},
            {"FolderAtTheEepromName",
             dumps.filePath(QStringLiteral("avrEepromFile.hex")),
             false,
             "Is a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray name = QFile::encodeName(c.path);
        ASSERT_EQ(c.fifo ? ::mkfifo(name.constData(), 0600) : ::mkdir(name.constData(), 0700), 0);
        Session session;
        QVariantMap dictionary = SessionSettings::defaults();
        dictionary.insert(SessionKeys::downloadFolder, dumps.path());
        const ChipOperations::Started started = session.operations.dumpMemory(session.selection,
                                                                              dictionary,
                                                                              package.toolPath());
        ASSERT_FALSE(started.has_value()) << "the dump was started";
        ASSERT_NE(started.refusal(), nullptr);
        EXPECT_EQ(started.refusal()->message,
                  QStringLiteral("Cannot dump into %1.").arg(dumps.path()));
        EXPECT_EQ(started.refusal()->informative,
                  QStringLiteral("%1 could not be replaced (%2). Nothing was read from the chip.")
                          .arg(c.path, QString::fromLatin1(c.reason)));
        EXPECT_EQ(started.refusal()->field, SessionKeys::downloadFolder);
        EXPECT_TRUE(session.client->events().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(
                QFileInfo(package.toolPath()).dir().filePath(QStringLiteral("calls.log"))))
                << "the tool ran";
        EXPECT_EQ(QDir(dumps.path())
                          .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden
                                     | QDir::System),
                  QStringList{QFileInfo(c.path).fileName()});
        ASSERT_TRUE(QFileInfo(c.path).isDir() ? QDir(c.path).removeRecursively()
                                              : QFile::remove(c.path));
    }
}

} // namespace
