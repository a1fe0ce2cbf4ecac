// Run feedback as the window will compose it: the runner's error text streamed into the progress
// parser and the failure explainer, then the verdict. With Debian's avrdude against the emulated
// board, and with the stand-in tool.
#include "boardprocess.h"

#include "tool/arguments.h"
#include "tool/fusefile.h"
#include "tool/runner.h"
#include "tool/runprogress.h"
#include "tool/runverdict.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

namespace {

const QString avrdude = QStringLiteral("/usr/bin/avrdude");
const QString standin = QStringLiteral(STANDIN_TOOL);

// Feeds what the runner reports, on the run thread, to the feedback pieces; records the labels
// the progress shows, in order.
class FeedbackClient : public RunnerClient
{
public:
    // Runs on the run thread, so the lock guards the fields that the test thread reads through the
    // getters. Plain and Result text are ignored. The explainer gets each piece whole, while the
    // parser gets it one character at a time.
    void print(TextKind kind, const QString &text) override
    {
        if (kind != TextKind::Error)
            return;
        std::lock_guard lock(m_mutex);
        m_explainer.feed(text);
        // One character at a time: a fast board can put a whole short bar into one read, and
        // every step it went through must still be seen, however the pipe cut the text.
        for (qsizetype i = 0; i < text.size(); ++i) {
            // When feed returns false for a character, the label is not looked at for that
            // character.
            if (!m_parser.feed(QStringView(text).mid(i, 1)))
                continue;
            const QString label = m_parser.progress().label();
            // Empty labels and repeats of the last one are dropped, so the list holds each change
            // once. For example, many feeds while the label stays "Writing flash" give a single
            // entry.
            if (!label.isEmpty() && (m_labels.isEmpty() || m_labels.last() != label))
                m_labels.append(label);
        }
    }
    // The abort button, alerts and flushes do not affect progress or the verdict, so these do
    // nothing.
    void setAbortVisible(bool) override {}
    void alert(const QString &, const QString &) override {}
    void flush() override {}

    QStringList labels() const
    {
        std::lock_guard lock(m_mutex);
        return m_labels;
    }
    RunProgress progress() const
    {
        std::lock_guard lock(m_mutex);
        return m_parser.progress();
    }
    QString explanation() const
    {
        std::lock_guard lock(m_mutex);
        return m_explainer.explanation();
    }

private:
    // Mutable so the const getters can lock it.
    mutable std::mutex m_mutex;
    RunProgressParser m_parser;
    FailureExplainer m_explainer;
    QStringList m_labels;
};

class RunFeedback : public ::testing::Test
{
protected:
    // One run, timed as the window times it; the verdict with the fuse file's reading, if any.
    RunVerdict run(const QString &tool,
                   const QStringList &arguments,
                   const std::optional<QString> &fuseMemory = std::nullopt,
                   FuseValueFile *fuseFile = nullptr)
    {
        QElapsedTimer clock;
        clock.start();
        // The empty third member means there is no after-run callback for this request.
        auto future = runner.request({tool, arguments, {}});
        EXPECT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        const RunResult result = future.get();
        // Elapsed milliseconds become seconds, for example 2350 ms gives 2.35, which is the figure
        // behind "Done in"/"Failed after".
        const RunEnd end = RunEnd::from(result, false, clock.elapsed() / 1000.0);
        std::optional<FuseOutcome> fuse;
        // A fuse reading is attached only when both the memory name and the file are given, as in
        // the fuse-read test that expects "High fuse: 0xD9".
        if (fuseMemory && fuseFile)
            fuse = FuseOutcome{*fuseMemory, fuseFile->read()};
        return runVerdict(end, client->explanation(), fuse);
    }

    // Gives the arduino programmer, the part and the emulated board's link path. m328p is the
    // default, and the wrong-part test passes m168.
    QStringList board(const BoardProcess &b, const char *part = "m328p") const
    {
        return {QStringLiteral("-c"),
                QStringLiteral("arduino"),
                QStringLiteral("-p"),
                QString::fromLatin1(part),
                QStringLiteral("-P"),
                b.linkPath()};
    }

    // Declared before runner, because members are built in declaration order and runner is built
    // from client.
    std::shared_ptr<FeedbackClient> client = std::make_shared<FeedbackClient>();
    Runner runner{client};
    // Holds the hex images and read-back files, and is removed with the fixture.
    QTemporaryDir files;
};

TEST_F(RunFeedback, RealProgramShowsEachStepAndSucceeds)
{
    if (!QFileInfo(avrdude).isExecutable())
        GTEST_SKIP() << "needs " << avrdude.toStdString();
    BoardProcess b({QStringLiteral("--page-delay-ms"), QStringLiteral("2")});
    ASSERT_TRUE(b.isReady());
    const QString image = files.filePath(QStringLiteral("sketch.hex"));
    const QString data = files.filePath(QStringLiteral("data.eep"));
    // A 3000-byte flash image and a 200-byte eeprom image, both written as Intel HEX.
    ASSERT_TRUE(IntelHex::write(image, QByteArray(3000, char(0x5a))));
    ASSERT_TRUE(IntelHex::write(data, QByteArray(200, char(0x33))));

    const RunVerdict verdict = run(avrdude,
                                   board(b)
                                           + QStringList{QStringLiteral("-U"),
                                                         QStringLiteral("flash:w:") + image
                                                                 + QStringLiteral(":i"),
                                                         QStringLiteral("-U"),
                                                         QStringLiteral("eeprom:w:") + data
                                                                 + QStringLiteral(":i")});
    EXPECT_EQ(verdict.kind, RunVerdict::Kind::Success) << verdict.text.toStdString();
    EXPECT_TRUE(verdict.text.startsWith(QLatin1StringView("Done in ")))
            << verdict.text.toStdString();
    // Relies on the parser being fed one character at a time: each step must appear in order even
    // when several arrive in a single read.
    EXPECT_EQ(client->labels(),
              (QStringList{QStringLiteral("Erasing the chip"),
                           QStringLiteral("Writing flash"),
                           QStringLiteral("Verifying flash"),
                           QStringLiteral("Writing eeprom"),
                           QStringLiteral("Verifying eeprom")}));
    EXPECT_EQ(client->progress().percent, 100);
}

TEST_F(RunFeedback, RealWrongPartFailsWithTheSignatureLine)
{
    if (!QFileInfo(avrdude).isExecutable())
        GTEST_SKIP() << "needs " << avrdude.toStdString();
    BoardProcess b;
    ASSERT_TRUE(b.isReady());
    // Asks for m168 while the board keeps its defaults. The verdict ends with the explainer's
    // signature line instead of a fuse value.
    const RunVerdict verdict
            = run(avrdude,
                  board(b, "m168")
                          + Arguments::fuseReadArguments(QStringLiteral("hfuse"),
                                                         files.filePath(QStringLiteral("value")),
                                                         {"-B", "8.68"}));
    EXPECT_EQ(verdict.kind, RunVerdict::Kind::Failure);
    EXPECT_TRUE(verdict.text.startsWith(QLatin1StringView("Failed after ")));
    EXPECT_TRUE(verdict.text.endsWith(
            QLatin1StringView(" s: expected signature for ATmega168 is 1E 94 06")))
            << verdict.text.toStdString();
}

TEST_F(RunFeedback, RealFuseReadGivesTheValue)
{
    if (!QFileInfo(avrdude).isExecutable())
        GTEST_SKIP() << "needs " << avrdude.toStdString();
    // The board starts with these fuse values, and reading hfuse must report d9.
    BoardProcess b({QStringLiteral("--fuses"), QStringLiteral("lfuse=f7,hfuse=d9,efuse=fd")});
    ASSERT_TRUE(b.isReady());
    std::unique_ptr<FuseValueFile> file = FuseValueFile::create();
    ASSERT_TRUE(file);
    const RunVerdict verdict = run(avrdude,
                                   board(b)
                                           + Arguments::fuseReadArguments(QStringLiteral("hfuse"),
                                                                          file->path(),
                                                                          {"-B", "8.68"}),
                                   QStringLiteral("hfuse"),
                                   file.get());
    EXPECT_EQ(verdict.kind, RunVerdict::Kind::Success);
    EXPECT_EQ(verdict.text, QStringLiteral("High fuse: 0xD9"));
    EXPECT_EQ(client->labels(), QStringList{QStringLiteral("Reading hfuse")});
}

TEST_F(RunFeedback, StandInProgressAndExitStatus)
{
    // Progress output, then an error line on standard error, then exit status 1. The explainer
    // keeps only the text after "avrdude error: ".
    const RunVerdict verdict = run(standin,
                                   {QStringLiteral("--progress"),
                                    QStringLiteral("319"), // the sample once, ending at a line end
                                    QStringLiteral("200"),
                                    QStringLiteral("--stderr"),
                                    QStringLiteral("avrdude error: programmer is not responding\n"),
                                    QStringLiteral("--exit"),
                                    QStringLiteral("1")});
    EXPECT_EQ(client->labels(),
              (QStringList{QStringLiteral("Writing flash"), QStringLiteral("Verifying flash")}));
    EXPECT_EQ(client->progress().percent, 100);
    EXPECT_EQ(verdict.kind, RunVerdict::Kind::Failure);
    EXPECT_TRUE(verdict.text.endsWith(QLatin1StringView(" s: programmer is not responding")))
            << verdict.text.toStdString();
}

TEST_F(RunFeedback, ToolThatCannotStart)
{
    // A path under a folder that does not exist inside the temporary directory, so the tool cannot
    // be launched.
    const RunVerdict verdict = run(files.filePath(QStringLiteral("no/bin/avrdude")), {});
    EXPECT_EQ(verdict.kind, RunVerdict::Kind::NotStarted);
    EXPECT_EQ(verdict.text, QStringLiteral("avrdude could not be started"));
}

} // namespace
