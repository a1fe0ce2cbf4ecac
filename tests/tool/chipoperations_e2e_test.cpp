// End to end with Debian's avrdude and the emulated board: program and verify, dump, fuse reads,
// and an abort in the middle of a flash write.
#include "boardprocess.h"
#include "fakeportregistry.h"
#include "recordingclient.h"
#include "recordingpause.h"

#include "model/catalogues.h"
#include "model/sessionsettings.h"
#include "tool/operations.h"
#include "tool/runner.h"
#include "tool/runverdict.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include <sys/mount.h>
#include <sys/stat.h>

namespace {

const QString avrdude = QStringLiteral("/usr/bin/avrdude");

// Bytes that no simple addressing mistake maps onto themselves.
QByteArray pattern(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // A linear congruential step modulo 2^32, relying on unsigned wrap-around. The seed is mixed
    // into a fixed start, so each seed gives its own sequence and the same seed always gives the
    // same bytes. Only the top byte of each state is kept because the low bits of such a generator
    // repeat quickly.
    unsigned state = 0x9e3779b9u ^ unsigned(seed);
    for (int i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

QByteArray padded(const QByteArray &data, int size)
{
    // Fills the rest with 0xff, the value the board reports for cells the image did not cover. For
    // example, 3000 bytes of flash padded to 32768 gain 29768 bytes of 0xff. The function expects
    // the data to be no longer than the size.
    return data + QByteArray(size - data.size(), char(0xff));
}

// A session's operations against a freshly started board, its port listed in the menu.
class ChipOperationsEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each test is skipped before its body runs when the tool is not installed, so a machine
        // without avrdude reports skips rather than failures.
        if (!QFileInfo(avrdude).isExecutable())
            GTEST_SKIP() << "needs " << avrdude.toStdString();
    }

    void startBoard(const QStringList &extra = {})
    {
        // These fuse values are the ones the fuse-read tests expect back. The extra arguments
        // follow them, for example a page delay.
        board = std::make_unique<BoardProcess>(
                QStringList{QStringLiteral("--fuses"),
                            QStringLiteral("lfuse=f7,hfuse=d9,efuse=fd,lock=ff")}
                + extra);
        ASSERT_TRUE(board->isReady());
        // Without this step the registry would list no port and the selection would name none.
        startBoardSelection();
    }

    void startBoardSelection()
    {
        // The registry lists only this board's port, and the selection (programmer "arduino", part
        // "m328p") is restricted to that same link path.
        registry.setPorts({{board->linkName(), board->linkPath()}});
        selection = Board::of(QStringLiteral("arduino"), QStringLiteral("m328p"))
                            .onlyPort(board->linkPath());
    }

    RunResult waitFor(const ChipOperations::Started &started, int seconds = 60)
    {
        // A refused start carries no value, so the test fails here and gets an empty result back
        // instead of waiting.
        EXPECT_TRUE(started.has_value());
        if (!started)
            return {};
        // If the run is not ready in time, this check fails, but get() below still waits for the
        // result.
        EXPECT_EQ(started->wait_for(std::chrono::seconds(seconds)), std::future_status::ready);
        return started->get();
    }

    QVariantMap dictionary(const QVariantMap &values) const
    {
        // Starts from the session defaults and overrides only the keys given, so each test names
        // just what differs, and an empty map means "nothing filled in".
        QVariantMap d = SessionSettings::defaults();
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            d.insert(it.key(), it.value());
        return d;
    }

    std::unique_ptr<BoardProcess> board;
    QTemporaryDir files;
    FakePortRegistry registry;
    RecordingPause pause;
    // Members are built in declaration order: the client before the runner that reports to it, and
    // the runner before the operations that use it. Reordering these fields would hand the
    // operations an unbuilt runner.
    std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
    Runner runner{client};
    ChipOperations operations{runner, registry, pause};
    // This is only filled in by startBoard or startBoardSelection. It is copied and changed per
    // case in some tests.
    Board selection;
};

} // namespace

TEST_F(ChipOperationsEndToEnd, ProgramVerifyThenDumpBothMemories)
{
    startBoard();
    // Image paths and dump folder with blanks and percent signs: each stays one argument.
    const QString images = files.filePath(QStringLiteral("images 100% %s"));
    const QString dumps = files.filePath(QStringLiteral("dump %d here"));
    ASSERT_TRUE(QDir().mkpath(images) && QDir().mkpath(dumps));
    // The sizes 3000 and 200 show up in avrdude's "bytes of flash/eeprom verified" lines checked
    // below.
    const QByteArray flash = pattern(3000, 1);
    const QByteArray eeprom = pattern(200, 2);
    ASSERT_TRUE(IntelHex::write(images + QStringLiteral("/sketch.hex"), flash));
    ASSERT_TRUE(IntelHex::write(images + QStringLiteral("/data.eep"), eeprom));

    // The high fuse is given with blanks and an upper-case prefix, and the low fuse with no prefix
    // at all. Both must reach the chip as 0xd1 and 0xe2.
    const RunResult programmed = waitFor(
            operations.upload(selection,
                              dictionary({{"hexPath", images + QStringLiteral("/sketch.hex")},
                                          {"eepromPath", images + QStringLiteral("/data.eep")},
                                          {"hFuse", " 0XD1 "},
                                          {"lFuse", "e2"}}),
                              avrdude));
    const QString errors = client->text(RunnerClient::TextKind::Error);
    EXPECT_EQ(programmed.exitStatus, 0) << errors.toStdString();
    EXPECT_TRUE(errors.contains(QStringLiteral("3000 bytes of flash verified")));
    EXPECT_TRUE(errors.contains(QStringLiteral("200 bytes of eeprom verified")));
    // The m328p has 32768 bytes of flash and 1024 of EEPROM. Everything past the image must read
    // as erased.
    EXPECT_EQ(board->flash(), padded(flash, 32768));
    EXPECT_EQ(board->eeprom(), padded(eeprom, 1024));
    const QMap<QString, int> fuses = board->fuses();
    EXPECT_EQ(fuses.value(QStringLiteral("hfuse")), 0xd1);
    EXPECT_EQ(fuses.value(QStringLiteral("lfuse")), 0xe2);
    // The extended fuse was left empty, so it keeps the 0xfd the board started with.
    EXPECT_EQ(fuses.value(QStringLiteral("efuse")), 0xfd) << "not filled in, not written";

    const RunResult dumped = waitFor(
            operations.dumpMemory(selection, dictionary({{"downloadFolder", dumps}}), avrdude));
    EXPECT_EQ(dumped.exitStatus, 0) << client->text(RunnerClient::TextKind::Error).toStdString();
    // The dump always uses the names avrFlashFile.hex and avrEepromFile.hex inside the chosen
    // folder.
    EXPECT_EQ(IntelHex::read(dumps + QStringLiteral("/avrFlashFile.hex"), 32768), board->flash());
    EXPECT_EQ(IntelHex::read(dumps + QStringLiteral("/avrEepromFile.hex"), 1024), board->eeprom());

    // The default folder "~" is the home folder (the tests' private one).
    const RunResult home = waitFor(
            operations.dumpMemory(selection, dictionary({{"downloadFolder", "~"}}), avrdude));
    // A "~" folder must be expanded before the tool sees it. Otherwise the files would land in a
    // folder literally named "~".
    EXPECT_EQ(home.exitStatus, 0);
    EXPECT_EQ(IntelHex::read(QDir::home().filePath(QStringLiteral("avrFlashFile.hex")), 32768),
              board->flash());
    EXPECT_EQ(IntelHex::read(QDir::home().filePath(QStringLiteral("avrEepromFile.hex")), 1024),
              board->eeprom());
}

TEST_F(ChipOperationsEndToEnd, ReadsEachFuseOrSaysThereIsNone)
{
    startBoard();
    struct Row
    {
        ChipOperations::FuseKind kind;
        QString expected;
    };
    const Row rows[] = {
            {ChipOperations::lFuse, "\nValue of Fuse Low Byte is 0xf7\n\n"},
            {ChipOperations::hFuse, "\nValue of Fuse High Byte is 0xd9\n\n"},
            {ChipOperations::eFuse, "\nValue of Fuse Extended Byte is 0xfd\n\n"},
            // The m328p has no memory "fuse": avrdude writes no file.
            {ChipOperations::fuse, "\nDevice does not have a Fuse\n\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.kind.memory);
        // Each row gets its own client and runner, so the result text holds only that row's read
        // and can be compared exactly.
        auto rowClient = std::make_shared<RecordingClient>();
        Runner rowRunner(rowClient);
        ChipOperations rowOperations(rowRunner, registry, pause);
        const RunResult result = waitFor(
                rowOperations.getFuse(QString::fromLatin1(row.kind.memory),
                                      QString::fromLatin1(row.kind.displayName),
                                      selection,
                                      avrdude));
        // The "no fuse" row must still launch the tool: the answer comes from the run, not from a
        // refusal.
        EXPECT_TRUE(result.launched);
        EXPECT_EQ(rowClient->text(RunnerClient::TextKind::Result), row.expected)
                << rowClient->transcript().toStdString();
        // The result has to be the last thing in the transcript, with nothing printed after it.
        EXPECT_TRUE(rowClient->transcript().endsWith(row.expected));
    }
}

// The values of a read of every fuse, as memory and byte.
std::vector<std::pair<QString, int>> valuesOf(const RunResult &result)
{
    // No allFuses gives an empty list. A fuse whose reading is not a value is shown as -1, so a
    // missing value cannot pass for a real byte.
    std::vector<std::pair<QString, int>> values;
    if (result.allFuses)
        for (const auto &[memory, reading] : result.allFuses->values)
            values.emplace_back(memory,
                                reading.outcome == FuseValueFile::Outcome::Value ? reading.value
                                                                                 : -1);
    return values;
}

TEST_F(ChipOperationsEndToEnd, ReadsEveryFuseInOneRunAndReadsBackAWrite)
{
    startBoard();
    const RunResult first = waitFor(operations.readAllFuses(selection, avrdude));
    // The expected order is lfuse, hfuse, efuse, lock, matching the order of the result lines.
    EXPECT_EQ(first.exitStatus, 0) << client->transcript().toStdString();
    using Values = std::vector<std::pair<QString, int>>;
    EXPECT_EQ(valuesOf(first),
              (Values{{"lfuse", 0xf7}, {"hfuse", 0xd9}, {"efuse", 0xfd}, {"lock", 0xff}}));
    EXPECT_EQ(client->text(RunnerClient::TextKind::Result),
              QStringLiteral(
                      "\nValue of Fuse Low Byte is 0xf7\nValue of Fuse High Byte is 0xd9\n"
                      "Value of Fuse Extended Byte is 0xfd\nValue of Lock Byte is 0xff\n\n"));
    // One avrdude run for all four.
    EXPECT_EQ(client->transcript().count(QStringLiteral("[ Task runtime:")), 1);

    // Writes two fuses and leaves efuse and lock alone, so the re-read shows both the changed and
    // the unchanged bytes.
    const RunResult written = waitFor(
            operations.upload(selection, dictionary({{"lFuse", "e2"}, {"hFuse", "da"}}), avrdude));
    EXPECT_EQ(written.exitStatus, 0);
    // A fresh client keeps the second transcript apart from the first run and the write.
    auto again = std::make_shared<RecordingClient>();
    Runner againRunner(again);
    ChipOperations againOperations(againRunner, registry, pause);
    const RunResult second = waitFor(againOperations.readAllFuses(selection, avrdude));
    EXPECT_EQ(valuesOf(second),
              (Values{{"lfuse", 0xe2}, {"hfuse", 0xda}, {"efuse", 0xfd}, {"lock", 0xff}}));
}

TEST_F(ChipOperationsEndToEnd, ReadOfEveryFuseThroughABootloaderThatAnswersZeros)
{
    // What an Arduino bootloader answers when asked for fuses it cannot read.
    board = std::make_unique<BoardProcess>(
            QStringList{QStringLiteral("--fuses"),
                        QStringLiteral("lfuse=00,hfuse=00,efuse=00,lock=00")});
    // The board answers zero for every fuse. The run reports that the bootloader cannot read them
    // and warns that the values are not the chip's, rather than showing zeros as fact.
    ASSERT_TRUE(board->isReady());
    startBoardSelection();
    const RunResult read = waitFor(operations.readAllFuses(selection, avrdude));
    ASSERT_TRUE(read.allFuses);
    EXPECT_TRUE(read.allFuses->bootloaderCannotRead);
    EXPECT_TRUE(client->text(RunnerClient::TextKind::Result)
                        .contains(QStringLiteral("these are not the chip's values")));
}

TEST_F(ChipOperationsEndToEnd, ReadOfEveryFuseRefusedForAPartWithoutData)
{
    startBoard();
    // The x128a1 has no fuse data for a combined read. The refusal names the field to correct and
    // the part's title.
    selection.part = QStringLiteral("x128a1");
    const ChipOperations::Started started = operations.readAllFuses(selection, avrdude);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.refusal()->field, QStringLiteral("avrDevice"));
    EXPECT_TRUE(started.refusal()->informative.contains(QStringLiteral("ATxmega128A1")));
    // No active runs shows the refusal came before any process was started.
    EXPECT_EQ(runner.activeRuns(), 0);
}

TEST_F(ChipOperationsEndToEnd, AbortHalfwayThroughAFlashWrite)
{
    // Slow page writes (60 ms each, 256 pages, some 15 s in all) leave time to abort in the
    // middle, however long the test takes to notice that the write has begun.
    startBoard({QStringLiteral("--page-delay-ms"), QStringLiteral("60")});
    const QByteArray image = pattern(32768, 3);
    const QString path = files.filePath(QStringLiteral("big.hex"));
    ASSERT_TRUE(IntelHex::write(path, image));

    const ChipOperations::Started started = operations.upload(selection,
                                                              dictionary({{"hexPath", path}}),
                                                              avrdude);
    ASSERT_TRUE(started.has_value());
    // Wait for the first marks of the write's progress bar.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool writing = false;
    // Polls every 20 ms for "Writing |" followed by at least two '#' marks. Those marks mean pages
    // are already being written, so the abort lands mid-write and not before it.
    while (!writing && std::chrono::steady_clock::now() < deadline) {
        const QString errors = client->text(RunnerClient::TextKind::Error);
        const qsizetype bar = errors.indexOf(QStringLiteral("Writing |"));
        writing = bar >= 0 && errors.mid(bar).count(u'#') >= 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(writing) << client->transcript().toStdString();
    runner.sendAbort();

    const RunResult aborted = waitFor(started, 20);
    // The tool was ended by SIGTERM, reported as 128 plus the signal number. timedOut being false
    // shows this was the abort and not the time limit.
    EXPECT_EQ(aborted.exitStatus, 128 + SIGTERM);
    EXPECT_FALSE(aborted.timedOut);
    // The runtime line is still printed for an aborted run.
    EXPECT_TRUE(client->transcript().contains(QStringLiteral("[ Task runtime:")));
    EXPECT_FALSE(client->text(RunnerClient::TextKind::Error).contains(QStringLiteral("verified")));
    EXPECT_EQ(runner.activeRuns(), 0);

    // The gate is free and the board answers the next run.
    auto nextClient = std::make_shared<RecordingClient>();
    Runner nextRunner(nextClient);
    ChipOperations next(nextRunner, registry, pause);
    const RunResult read = waitFor(next.getFuse(QStringLiteral("lfuse"),
                                                QStringLiteral("Fuse Low Byte"),
                                                selection,
                                                avrdude));
    EXPECT_EQ(read.exitStatus, 0);
    EXPECT_EQ(nextClient->text(RunnerClient::TextKind::Result),
              QStringLiteral("\nValue of Fuse Low Byte is 0xf7\n\n"))
            << nextClient->transcript().toStdString();
    const RunResult again = waitFor(operations.getFuse(QStringLiteral("hfuse"),
                                                       QStringLiteral("Fuse High Byte"),
                                                       selection,
                                                       avrdude));
    EXPECT_EQ(again.exitStatus, 0) << "the aborted session's runner works again";

    // Only part of the image reached the flash: the start, not the end.
    const QByteArray flash = board->flash();
    ASSERT_EQ(flash.size(), 32768);
    // The first 128 bytes, one m328p page, were written. The whole image was not.
    EXPECT_EQ(flash.left(128), image.left(128));
    EXPECT_NE(flash, image);
}

TEST_F(ChipOperationsEndToEnd, ImagePathsHoldingColonsFlashTheFileNamed)
{
    startBoard();
    // Each hostile name has a decoy beside it: the file avrdude would read if it cut the path.
    const QString dir = files.filePath(QStringLiteral("colons"));
    ASSERT_TRUE(QDir().mkpath(dir));
    struct Row
    {
        const char *name;
        QString image;
        // A decoy holds different bytes, so reading it instead of the image would fail the flash
        // comparison.
        QString decoy; // empty: no decoy
    };
    const Row rows[] = {
            {"a format letter after the colon", dir + "/fw:i", dir + "/fw"},
            {"a colon inside the name", dir + "/a:b.hex", QString()},
            {"bytes spelled in the path", dir + "/0x55:m", dir + "/0x55"},
    };
    int seed = 10;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Seeds 11, 12 and 13 give each row its own image. The decoys use 100 more and the EEPROM
        // images 200 more, so no two images match.
        const QByteArray image = pattern(600, ++seed);
        ASSERT_TRUE(IntelHex::write(row.image, image));
        if (!row.decoy.isEmpty()) {
            ASSERT_TRUE(IntelHex::write(row.decoy, pattern(600, 100 + seed)));
        }
        const QByteArray eeprom = pattern(64, 200 + seed);
        // Appending ".e:p" gives the EEPROM path a colon too, so both memories are checked with
        // hostile names.
        const QString eepromPath = row.image + QStringLiteral(".e:p");
        ASSERT_TRUE(IntelHex::write(eepromPath, eeprom));
        const RunResult result = waitFor(
                operations.upload(selection,
                                  dictionary({{"hexPath", row.image}, {"eepromPath", eepromPath}}),
                                  avrdude));
        EXPECT_EQ(result.exitStatus, 0) << client->transcript().toStdString();
        EXPECT_EQ(board->flash().left(600), image);
        EXPECT_EQ(board->eeprom().left(64), eeprom);
    }
}

TEST_F(ChipOperationsEndToEnd, DumpNeverFollowsALinkPlantedAtItsName)
{
    startBoard();
    ASSERT_TRUE(IntelHex::write(files.filePath(QStringLiteral("sketch.hex")), pattern(2000, 4)));
    waitFor(operations.upload(selection,
                              dictionary({{"hexPath", files.filePath("sketch.hex")}}),
                              avrdude));
    const QString dumps = files.filePath(QStringLiteral("dumps"));
    const QString victim = files.filePath(QStringLiteral("victim.txt"));
    ASSERT_TRUE(QDir().mkpath(dumps));
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("precious\n");
    }
    // A symbolic link at the flash dump's name points at a file outside the folder. Writing
    // through it would overwrite "precious".
    ASSERT_TRUE(QFile::link(victim, dumps + QStringLiteral("/avrFlashFile.hex")));

    const RunResult result = waitFor(
            operations.dumpMemory(selection, dictionary({{"downloadFolder", dumps}}), avrdude));
    EXPECT_EQ(result.exitStatus, 0) << client->transcript().toStdString();
    EXPECT_FALSE(result.failed);
    QFile file(victim);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("precious\n"));
    const QFileInfo dump(dumps + QStringLiteral("/avrFlashFile.hex"));
    // The dump replaced the link with a regular file holding the chip's flash, and the linked file
    // kept its content.
    EXPECT_FALSE(dump.isSymLink());
    EXPECT_EQ(IntelHex::read(dump.filePath(), 32768), board->flash());
    // The private folder the tool wrote into is gone.
    EXPECT_EQ(QDir(dumps).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              (QStringList{"avrEepromFile.hex", "avrFlashFile.hex"}));
}

// A dump that does not fit on its file system: avrdude reports success with cut-off files.
TEST_F(ChipOperationsEndToEnd, DumpOnAFullDiskFailsAndKeepsThePreviousDump)
{
    const QString mountPoint = files.filePath(QStringLiteral("small"));
    ASSERT_TRUE(QDir().mkpath(mountPoint));
    const QByteArray mountPath = QFile::encodeName(mountPoint);
    // A 48 KB tmpfs is too small for a full flash dump. Mounting needs root, so the test is
    // skipped elsewhere.
    if (::mount("tmpfs", mountPath.constData(), "tmpfs", 0, "size=48k") != 0)
        GTEST_SKIP() << "a small file system cannot be mounted here (needs root)";
    struct Unmount
    {
        QByteArray path;
        // MNT_DETACH unmounts even if files are still open. Because this is a destructor, it also
        // runs when an ASSERT leaves the test early.
        ~Unmount() { ::umount2(path.constData(), MNT_DETACH); }
    } unmount{mountPath};

    startBoard();
    // The previous dump, as a user would have it.
    const QByteArray oldFlash = ":0400000001020304F2\n:00000001FF\n";
    const QByteArray oldEeprom = ":00000001FF\n";
    const auto writeFile = [](const QString &path, const QByteArray &bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    ASSERT_TRUE(writeFile(mountPoint + QStringLiteral("/avrFlashFile.hex"), oldFlash));
    ASSERT_TRUE(writeFile(mountPoint + QStringLiteral("/avrEepromFile.hex"), oldEeprom));
    const auto readAll = [](const QString &path) {
        QFile file(path);
        // A missing file reads as "<missing>", so it can never equal either previous dump.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    };

    // A full flash dumps to about 90 KB of hex: more than the file system holds.
    const QString image = files.filePath(QStringLiteral("full.hex"));
    // A full flash of patterned bytes has no 0xff gaps to skip, which makes the dump as large as
    // it can be.
    ASSERT_TRUE(IntelHex::write(image, pattern(32768, 5)));
    ASSERT_EQ(waitFor(operations.upload(selection, dictionary({{"hexPath", image}}), avrdude))
                      .exitStatus,
              0);
    // A separate client limits the checked transcript to the dump, without the upload before it.
    auto dumpClient = std::make_shared<RecordingClient>();
    Runner dumpRunner(dumpClient);
    ChipOperations dumpOperations(dumpRunner, registry, pause);
    const RunResult second = waitFor(
            dumpOperations.dumpMemory(selection,
                                      dictionary({{"downloadFolder", mountPoint}}),
                                      avrdude));
    // The tool's exit status is 0 even though its files were cut off. The failure must come from
    // checking the written files.
    EXPECT_EQ(second.exitStatus, 0) << "avrdude does not check its writes";
    EXPECT_TRUE(second.failed) << dumpClient->transcript().toStdString();
    EXPECT_TRUE(dumpClient->text(RunnerClient::TextKind::Error)
                        .contains(QStringLiteral("The dump failed: ")))
            << dumpClient->transcript().toStdString();
    // Both previous files survive intact, and no partly written or temporary file is left beside
    // them.
    EXPECT_EQ(readAll(mountPoint + QStringLiteral("/avrFlashFile.hex")), oldFlash);
    EXPECT_EQ(readAll(mountPoint + QStringLiteral("/avrEepromFile.hex")), oldEeprom);
    EXPECT_EQ(QDir(mountPoint).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              (QStringList{"avrEepromFile.hex", "avrFlashFile.hex"}));
}

// The flash dump could take its name but the EEPROM dump cannot: neither does, and the console
// says the previous dump is unchanged because it is. The folder at the EEPROM name appears while
// the chip is read (one there before is refused before the run).
TEST_F(ChipOperationsEndToEnd, DumpThatCannotTakeTheEepromNameKeepsThePreviousFlash)
{
    startBoard();
    const QString dumps = files.filePath(QStringLiteral("dumps"));
    const QString flash = dumps + QStringLiteral("/avrFlashFile.hex");
    const QString eeprom = dumps + QStringLiteral("/avrEepromFile.hex");
    ASSERT_TRUE(QDir().mkpath(dumps));
    const QByteArray oldFlash = ":0400000001020304F2\n:00000001FF\n";
    {
        QFile file(flash);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(oldFlash) == oldFlash.size());
    }

    const ChipOperations::Started started
            = operations.dumpMemory(selection, dictionary({{"downloadFolder", dumps}}), avrdude);
    ASSERT_TRUE(started.has_value());
    // Reading the whole chip takes avrdude seconds; the names are looked at again once it ends.
    ASSERT_TRUE(QDir().mkpath(eeprom + QStringLiteral("/kept")));
    const RunResult result = waitFor(started);
    EXPECT_EQ(result.exitStatus, 0) << client->transcript().toStdString();
    EXPECT_TRUE(result.failed);
    EXPECT_TRUE(client->text(RunnerClient::TextKind::Error)
                        .contains(QStringLiteral("The dump failed: %1 could not be replaced (Is a "
                                                 "directory). The previous dump in %2 is "
                                                 "unchanged.")
                                          .arg(eeprom, dumps)))
            << client->transcript().toStdString();
    // A failed dump prints no result line.
    EXPECT_EQ(client->text(RunnerClient::TextKind::Result), QString());
    QFile file(flash);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The flash dump could have been replaced but was not, so the two files always stay from the
    // same dump.
    EXPECT_EQ(file.readAll(), oldFlash);
    EXPECT_TRUE(QFileInfo(eeprom + QStringLiteral("/kept")).isDir());
    EXPECT_EQ(QDir(dumps).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              (QStringList{"avrEepromFile.hex", "avrFlashFile.hex"}));
}

// A FIFO at a dump name is refused before the chip is read, not after.
TEST_F(ChipOperationsEndToEnd, DumpWithAFifoAtItsNameIsRefusedBeforeTheChipIsRead)
{
    startBoard();
    const QString dumps = files.filePath(QStringLiteral("dumps"));
    ASSERT_TRUE(QDir().mkpath(dumps));
    const QString fifo = dumps + QStringLiteral("/avrEepromFile.hex");
    // mode 0600 makes the FIFO usable only by its owner.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const ChipOperations::Started started
            = operations.dumpMemory(selection, dictionary({{"downloadFolder", dumps}}), avrdude);
    ASSERT_FALSE(started.has_value()) << "the chip is read";
    EXPECT_TRUE(started.refusal()->informative.contains(
            QStringLiteral("%1 could not be replaced (it is a FIFO, not a file)").arg(fifo)))
            << started.refusal()->informative.toStdString();
    // An empty transcript shows no tool was started, so the chip was never read.
    EXPECT_TRUE(client->transcript().isEmpty()) << client->transcript().toStdString();
    // QDir::System is needed here because a FIFO is listed only with that flag. The check shows
    // the FIFO was left where it was.
    EXPECT_EQ(QDir(dumps).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden
                                    | QDir::System),
              QStringList{QStringLiteral("avrEepromFile.hex")});
}

TEST_F(ChipOperationsEndToEnd, FuseReadWithoutATool)
{
    startBoard();
    const RunResult result = waitFor(operations.getFuse(QStringLiteral("lfuse"),
                                                        QStringLiteral("Fuse Low Byte"),
                                                        selection,
                                                        files.filePath("no package/bin/avrdude")));
    EXPECT_FALSE(result.launched);
    const QList<RecordingClient::Event> events = client->events();
    // The launch failure is reported in exactly one alert.
    EXPECT_EQ(std::count_if(events.cbegin(),
                            events.cend(),
                            [](const RecordingClient::Event &e) {
                                return e.type == RecordingClient::Event::Alert;
                            }),
              1);
    // The launch alert said it all: no claim about the device follows.
    EXPECT_EQ(client->text(RunnerClient::TextKind::Result), QString());
}

// An upload with nothing filled in still runs: the tool reaches the chip and checks its signature,
// and the verdict says that nothing was written instead of claiming a success.
TEST_F(ChipOperationsEndToEnd, UploadWithNothingToWriteSaysSoAndStillChecksTheSignature)
{
    startBoard();
    // The flash must end the same in every case, including the one that writes only a fuse.
    const QByteArray flashBefore = board->flash();
    struct Case
    {
        const char *name;
        const char *part;
        QVariantMap values;
        bool wroteNothing;
        RunVerdict::Kind kind;
    };
    const Case cases[] = {
            {"nothing filled in", "ATmega328P", {}, true, RunVerdict::Kind::NothingWritten},
            {"blank texts",
             "ATmega328P",
             {{"hexPath", ""}, {"lock", ""}},
             true,
             RunVerdict::Kind::NothingWritten},
            {"a fuse to write", "ATmega328P", {{"lFuse", "f7"}}, false, RunVerdict::Kind::Success},
            // The signature of another part is refused by the tool: a failure, not "nothing".
            {"signature of another part", "ATmega8", {}, true, RunVerdict::Kind::Failure},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Board chosen = selection;
        // Looks the part up by its title and uses the identifier stored in that row, as a chosen
        // menu entry would.
        const int row = Catalogues::indexOfTitle(Catalogues::part(), QString::fromLatin1(c.part));
        ASSERT_GE(row, 0);
        chosen.part = *Catalogues::identifierAt(Catalogues::part(), row);
        const RunResult result = waitFor(operations.upload(chosen, dictionary(c.values), avrdude));
        EXPECT_EQ(result.wroteNothing, c.wroteNothing);
        const RunVerdict verdict = runVerdict(RunEnd::from(result, false, 1.0), QString());
        EXPECT_EQ(verdict.kind, c.kind) << verdict.text.toStdString();
        // A run that wrote nothing must never be called a success.
        EXPECT_FALSE(verdict.succeeded() && c.wroteNothing);
        EXPECT_EQ(board->flash(), flashBefore);
    }
}
