// Batch mode end to end with each avrdude the project supports: Debian's 7.1 and 8.2 built from
// source (FLASHKIT_AVRDUDE8_PACKAGE names its package folder; /opt/avrdude-8.2 by default), each
// against the emulated board. The same session gives the same outcome with either.
#include "boardprocess.h"
#include "stderrcapture.h"

#include "app/batch.h"
#include "model/plistfile.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct Tool
{
    const char *name;
    QString package;
};

std::vector<Tool> tools()
{
    const QByteArray eight = qgetenv("FLASHKIT_AVRDUDE8_PACKAGE");
    return {{"avrdude 7.1", QStringLiteral("/usr")},
            {"avrdude 8.2",
             eight.isEmpty() ? QStringLiteral("/opt/avrdude-8.2") : QString::fromLocal8Bit(eight)}};
}

QByteArray image(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 53 + 7) ^ (i >> 5));
    return bytes;
}

class BatchWithEachTool : public ::testing::TestWithParam<int>
{
protected:
    void SetUp() override
    {
        m_tool = tools().at(GetParam());
        if (!QFileInfo(m_tool.package + QStringLiteral("/bin/avrdude")).isExecutable())
            GTEST_SKIP() << "needs " << m_tool.name << " in " << m_tool.package.toStdString();
    }
    QString sessionFile(const QVariantMap &values)
    {
        const QString path = m_dir.filePath(QStringLiteral("board.flashkit"));
        EXPECT_TRUE(PlistFile::write(path, values));
        return path;
    }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }
    // Runs the batch action; standard error in *err.
    int run(const char *action, const QString &file, QString *err)
    {
        StderrCapture capture;
        const int status = Batch::run(QString::fromLatin1(action), file, m_tool.package);
        *err = capture.text();
        return status;
    }

    Tool m_tool;

private:
    QTemporaryDir m_dir;
};

} // namespace

TEST_P(BatchWithEachTool, UploadsAndVerifies)
{
    BoardProcess board;
    ASSERT_TRUE(board.isReady());
    ExtraPortsVariable extra(board.linkPath());
    const QString hex = filePath(QStringLiteral("sketch.hex"));
    ASSERT_TRUE(IntelHex::write(hex, image(900)));
    const QString file = sessionFile({{"AVR Serial Port", board.linkName()}, {"hexPath", hex}});
    QString err;
    EXPECT_EQ(run("program", file, &err), 0) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("900 bytes of flash verified"))) << err.toStdString();
    // The verdict is the last line, and the bit clock notice of avrdude 8 is no failure.
    EXPECT_TRUE(err.section(u'\n', -2, -2).startsWith(QStringLiteral("Done in ")))
            << err.toStdString();
    EXPECT_EQ(board.flash().left(900), image(900));
}

// The part's size comes from avrdude's own list of parts: an image past the end of flash is refused
// before the board is touched (avrdude 8 would cut it off and report success).
TEST_P(BatchWithEachTool, RefusesAnImageLargerThanThePart)
{
    BoardProcess board;
    ASSERT_TRUE(board.isReady());
    ExtraPortsVariable extra(board.linkPath());
    const QByteArray before = board.flash();
    const QString hex = filePath(QStringLiteral("big.hex"));
    ASSERT_TRUE(IntelHex::write(hex, image(33 * 1024)));
    const QString file = sessionFile({{"AVR Serial Port", board.linkName()},
                                      {"programmer", "Atmel AVR ISP"},
                                      {"hexPath", hex}});
    QString err;
    EXPECT_NE(run("program", file, &err), 0);
    EXPECT_TRUE(
            err.contains(QStringLiteral("past the end of the ATmega328P's flash (32768 bytes)")))
            << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral(" -c avrisp "))) << "avrdude was started";
    EXPECT_EQ(board.flash(), before);
}

// A session for another part fails on the signature, and the verdict names the part on the board.
TEST_P(BatchWithEachTool, AWrongPartIsNamed)
{
    BoardProcess board;
    ASSERT_TRUE(board.isReady());
    ExtraPortsVariable extra(board.linkPath());
    const QString hex = filePath(QStringLiteral("sketch.hex"));
    ASSERT_TRUE(IntelHex::write(hex, image(100)));
    const QString file = sessionFile(
            {{"AVR Serial Port", board.linkName()}, {"avrDevice", "ATmega168"}, {"hexPath", hex}});
    QString err;
    EXPECT_NE(run("program", file, &err), 0);
    const QString verdict = err.section(u'\n', -2, -2);
    EXPECT_TRUE(verdict.contains(QStringLiteral("expected signature for ATmega168")))
            << err.toStdString();
    // avrdude 8 knows more parts with the same signature; each is named.
    EXPECT_TRUE(verdict.contains(QStringLiteral("ATmega328P (-p m328p)"))) << verdict.toStdString();
    EXPECT_TRUE(verdict.endsWith(QStringLiteral("signature 1E 95 0F"))) << verdict.toStdString();
}

// A session a Flashkit wrote under avrdude 7.1 names an entry of avrdude's list by 7.1's own
// description; avrdude 8 describes it otherwise, and the entry is found all the same (the port,
// checked after the programmer and the part, is what is missing here).
TEST_P(BatchWithEachTool, AnEntryOfAvrdudesListSavedUnder71IsFound)
{
    const QString file = sessionFile({{"AVR Serial Port", "ttyNowhere"},
                                      {"programmer", "Crossbow MIB510 programming board (mib510)"},
                                      {"avrDevice", "ATmega168PA"}});
    QString err;
    EXPECT_EQ(run("fuse", file, &err), 2);
    EXPECT_TRUE(err.contains(QStringLiteral("Serial Port not selected."))) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("Programmer not selected."))) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("AVR device not selected."))) << err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Tools,
                         BatchWithEachTool,
                         ::testing::Range(0, 2),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return info.param == 0 ? std::string("avrdude7")
                                                    : std::string("avrdude8");
                         });
