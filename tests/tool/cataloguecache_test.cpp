// avrdude's catalogue kept in the cache folder: read once per installation, read afresh when the
// tool or a configuration file it reads changes or the kept file is damaged; and the programmers'
// descriptions of the real avrdude 7.1 and 8.2.
#include "qtprinters.h"

#include "tool/cataloguecache.h"
#include "tool/toolcatalogue.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <unistd.h>

namespace {

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

bool appendTo(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::Append) && file.write(bytes) == bytes.size();
}

// An avrdude package in a folder of its own (bin/avrdude, etc/avrdude.conf beside it, as avrdude
// looks for them) whose tool prints avrdude 7.1's recorded listings and notes each run in a file.
class RecordedTool
{
public:
    RecordedTool()
    {
        const QString data = QStringLiteral(TEST_DATA_DIR "/avrdude/");
        write("echo \"$*\" >> '" + QFile::encodeName(file(QStringLiteral("runs")))
              + "'\n"
                "case \"$1 $2\" in\n"
                "'-c ?') cat '"
              + QFile::encodeName(data + "programmers-7.1.txt")
              + "';;\n"
                "'-p ?') cat '"
              + QFile::encodeName(data + "parts-7.1.txt")
              + "';;\n"
                "'-p */d') cat '"
              + QFile::encodeName(data + "partdata-7.1.txt")
              + "';;\n"
                "'-c */S') cat '"
              + QFile::encodeName(data + "programmer-config-7.1.txt")
              + "';;\n"
                "esac\n");
        writeFile(configuration(), "# avrdude.conf\n");
    }
    void write(const QByteArray &script) const
    {
        QFile tool(path());
        QDir().mkpath(QFileInfo(path()).absolutePath());
        if (tool.open(QIODevice::WriteOnly)) {
            tool.write("#!/bin/sh\n" + script);
            tool.close();
            tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
    }
    QString path() const { return file(QStringLiteral("bin/avrdude")); }
    QString configuration() const { return file(QStringLiteral("etc/avrdude.conf")); }
    QString file(const QString &name) const { return m_dir.filePath(name); }
    // The listings the tool has been asked for so far.
    QStringList runs() const
    {
        QFile log(file(QStringLiteral("runs")));
        if (!log.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLocal8Bit(log.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

private:
    QTemporaryDir m_dir;
};

const QStringList allListings{"-c ?", "-p ?", "-p */d", "-c */S"};

// What a catalogue holds, compared whole: a catalogue from the cache must be the one read afresh.
QStringList summary(const ToolCatalogue &catalogue)
{
    QStringList lines{catalogue.problem};
    for (const ToolCatalogue::Entry &entry : catalogue.programmers)
        lines << "programmer " + entry.first + " = " + entry.second;
    for (const ToolCatalogue::Part &part : catalogue.partFacts)
        lines << QStringLiteral("part %1 = %2 %3 %4 %5 %6")
                         .arg(part.identifier,
                              part.description,
                              QString::fromLatin1(part.signature.toHex()))
                         .arg(part.flashSize)
                         .arg(part.eepromSize)
                         .arg(part.modes.join(u'|'));
    for (const ProgrammerDescription &p : catalogue.programmerDescriptions) {
        QStringList ids;
        for (const quint16 id : p.usbVendorIds + p.usbProductIds)
            ids << QString::number(id, 16);
        lines << QStringLiteral("description %1 = %2 %3 %4 %5 %6 %7")
                         .arg(p.ids.join(u','), p.description, p.type, p.modes.join(u'|'))
                         .arg(int(p.connection))
                         .arg(ids.join(u','))
                         .arg(p.adjustableBitClock);
    }
    return lines;
}

// The one file the cache folder holds.
QString cacheFile(const QTemporaryDir &cache)
{
    const QStringList files = QDir(cache.path())
                                      .entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    EXPECT_EQ(files.size(), 1) << files.join(' ').toStdString();
    return files.isEmpty() ? QString() : cache.filePath(files.first());
}

void setModified(const QString &path, const QDateTime &time)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(time, QFileDevice::FileModificationTime));
}

} // namespace

// Read once, the catalogue comes from the cache without starting the tool, until the tool or a
// configuration file avrdude would read changes: then the tool is asked again, once.
TEST(CatalogueCache, TheToolIsAskedAgainOnlyWhenItOrItsConfigurationChanges)
{
    const RecordedTool tool;
    const QTemporaryDir cache;
    const ToolCatalogue fresh = ToolCatalogue::read(tool.path(), cache.path());
    ASSERT_TRUE(fresh.problem.isEmpty()) << fresh.problem.toStdString();
    EXPECT_EQ(tool.runs(), allListings);
    const ProgrammerDescription *arduino = fresh.programmerDescription(QStringLiteral("arduino"));
    ASSERT_TRUE(arduino);
    EXPECT_EQ(arduino->connection, ProgrammerConnection::Serial);
    ASSERT_TRUE(fresh.part(QStringLiteral("m328p")));
    EXPECT_EQ(fresh.part(QStringLiteral("m328p"))->flashSize, 32768);

    EXPECT_EQ(summary(ToolCatalogue::read(tool.path(), cache.path())), summary(fresh));
    EXPECT_EQ(tool.runs().size(), 4); // none more

    const QString home = QDir::homePath();
    const QString userRc = home + QStringLiteral("/.avrduderc");
    const QString xdgRc = home + QStringLiteral("/.config/avrdude/avrdude.rc");
    struct Change
    {
        const char *name;
        std::function<void()> make;
        bool readsAfresh = true;
    };
    const QDateTime past = QDateTime::currentDateTime().addDays(-3);
    const std::vector<Change> changes{
            {"the configuration beside the tool is touched",
             [&] {
                 setModified(tool.configuration(), past);
             }},
            {"the configuration beside the tool grows",
             [&] {
                 ASSERT_TRUE(appendTo(tool.configuration(), "# more\n"));
             }},
            {"a configuration appears in the tool's folder",
             [&] {
                 ASSERT_TRUE(writeFile(tool.file(QStringLiteral("bin/avrdude.conf")), "#\n"));
             }},
            {"the user's ~/.avrduderc appears",
             [&] {
                 ASSERT_TRUE(writeFile(userRc, "# mine\n"));
             }},
            {"the user's ~/.avrduderc is touched",
             [&] {
                 setModified(userRc, past);
             }},
            {"the user's ~/.avrduderc goes",
             [&] {
                 ASSERT_TRUE(QFile::remove(userRc));
             }},
            {"the user's avrdude.rc appears",
             [&] {
                 ASSERT_TRUE(writeFile(xdgRc, "#\n"));
             }},
            {"the user's avrdude.rc goes",
             [&] {
                 ASSERT_TRUE(QFile::remove(xdgRc));
             }},
            {"the tool is touched",
             [&] {
                 setModified(tool.path(), past);
             }},
            {"the tool is replaced by a longer one",
             [&] {
                 ASSERT_TRUE(appendTo(tool.path(), "# a newer build\n"));
             }},
            {"the tool is replaced by a copy of the same size and time",
             [&] {
                 const QString copy = tool.file(QStringLiteral("copy"));
                 ASSERT_TRUE(QFile::copy(tool.path(), copy));
                 setModified(copy, QFileInfo(tool.path()).lastModified());
                 ASSERT_TRUE(QFile::remove(tool.path()));
                 ASSERT_TRUE(QFile::rename(copy, tool.path()));
             }},
            // Another name for the same file changes its change time, not the tool.
            {"a hard link to the tool is made elsewhere",
             [&] {
                 ASSERT_EQ(::link(QFile::encodeName(tool.path()).constData(),
                                  QFile::encodeName(tool.file(QStringLiteral("linked")))
                                          .constData()),
                           0);
             },
             false},
            {"a configuration file that avrdude does not read appears",
             [&] { ASSERT_TRUE(writeFile(tool.file(QStringLiteral("etc/other.conf")), "#\n")); },
             false},
    };
    qsizetype runs = tool.runs().size();
    for (const Change &change : changes) {
        SCOPED_TRACE(change.name);
        change.make();
        EXPECT_EQ(summary(ToolCatalogue::read(tool.path(), cache.path())), summary(fresh));
        EXPECT_EQ(tool.runs().mid(runs), change.readsAfresh ? allListings : QStringList());
        runs = tool.runs().size();
        EXPECT_EQ(summary(ToolCatalogue::read(tool.path(), cache.path())), summary(fresh));
        EXPECT_EQ(tool.runs().size(), runs);
    }
    QFile::remove(userRc);
    QFile::remove(xdgRc);
}

// A cache file that is damaged, of another format or not a file is never trusted: the tool is
// asked, the catalogue is whole, and a file that can be replaced is.
TEST(CatalogueCache, ADamagedCacheFileIsReadAfresh)
{
    const RecordedTool tool;
    const QTemporaryDir cache;
    const ToolCatalogue fresh = ToolCatalogue::read(tool.path(), cache.path());
    ASSERT_TRUE(fresh.problem.isEmpty()) << fresh.problem.toStdString();
    const QString file = cacheFile(cache);
    QFile kept(file);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    const QByteArray good = kept.readAll();
    kept.close();
    ASSERT_GT(good.size(), 100'000);

    // The same content and key under another format version, its checksum made right.
    QByteArray otherVersion;
    {
        const QByteArray key = CatalogueCache::key(tool.path());
        ASSERT_FALSE(key.isEmpty());
        QDataStream stream(&otherVersion, QIODevice::WriteOnly);
        stream.setVersion(QDataStream::Qt_6_4);
        stream << quint32(0x464b4143) << quint32(2) << key << QByteArray("  a = A\n")
               << QByteArray() << QByteArray() << QByteArray();
        otherVersion += QCryptographicHash::hash(otherVersion, QCryptographicHash::Sha256);
    }
    QByteArray flipped = good;
    flipped[good.size() / 2] = char(flipped[good.size() / 2] ^ 0x01);

    struct Case
    {
        const char *name;
        QByteArray content;
    };
    const std::vector<Case> cases{
            {"empty", {}},
            {"truncated", good.first(good.size() / 2)},
            {"without its checksum", good.first(good.size() - 32)},
            {"one bit changed", flipped},
            {"another format version", otherVersion},
            {"garbage", QByteArray(4096, '\xff')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(file, c.content));
        const qsizetype runs = tool.runs().size();
        EXPECT_EQ(summary(ToolCatalogue::read(tool.path(), cache.path())), summary(fresh));
        EXPECT_EQ(tool.runs().mid(runs), allListings);
        // Rewritten whole: the next read starts no tool.
        EXPECT_EQ(summary(ToolCatalogue::read(tool.path(), cache.path())), summary(fresh));
        EXPECT_EQ(tool.runs().size(), runs + 4);
    }

    // A folder where the file should be can be neither read nor replaced: the tool is asked each
    // time, and the catalogue is still whole.
    ASSERT_TRUE(QFile::remove(file));
    ASSERT_TRUE(QDir().mkpath(file + QStringLiteral("/inside")));
    for (int i = 0; i < 2; ++i) {
        const qsizetype runs = tool.runs().size();
        EXPECT_EQ(summary(ToolCatalogue::read(tool.path(), cache.path())), summary(fresh));
        EXPECT_EQ(tool.runs().mid(runs), allListings);
    }
    // A cache folder that cannot be made is no cache, not a failure.
    const QString blocked = cache.filePath(QStringLiteral("plain"));
    ASSERT_TRUE(writeFile(blocked, "not a folder"));
    EXPECT_EQ(summary(ToolCatalogue::read(tool.path(), blocked + QStringLiteral("/cache"))),
              summary(fresh));
}

// The programmers' descriptions of the real avrdude 7.1 (Debian's) and 8.2 (built from source;
// FLASHKIT_AVRDUDE8_PACKAGE names its package folder), the same from the cache as read afresh.
TEST(CatalogueCache, RealAvrdudesProgrammerDescriptionsAreRead)
{
    const QByteArray eight = qgetenv("FLASHKIT_AVRDUDE8_PACKAGE");
    const QString eightPackage = eight.isEmpty() ? QStringLiteral("/opt/avrdude-8.2")
                                                 : QString::fromLocal8Bit(eight);
    struct Tool
    {
        const char *name;
        QString path;
        bool secondNames; // whether a programmer's entry lists its other names
    };
    const std::vector<Tool> tools{{"avrdude 7.1", QStringLiteral("/usr/bin/avrdude"), false},
                                  {"avrdude 8.2",
                                   eightPackage + QStringLiteral("/bin/avrdude"),
                                   true}};
    int read = 0;
    for (const auto &[name, path, secondNames] : tools) {
        SCOPED_TRACE(name);
        if (!QFileInfo(path).isExecutable()) {
            std::printf("[  SKIPPED ] %s: %s not found\n", name, qPrintable(path));
            continue;
        }
        ++read;
        const QTemporaryDir cache;
        const ToolCatalogue fresh = ToolCatalogue::read(path, cache.path());
        ASSERT_TRUE(fresh.problem.isEmpty()) << fresh.problem.toStdString();
        EXPECT_GT(fresh.programmerDescriptions.size(), 100);

        const ProgrammerDescription *arduino = fresh.programmerDescription(
                QStringLiteral("arduino"));
        ASSERT_TRUE(arduino);
        EXPECT_EQ(arduino->type, "arduino");
        EXPECT_EQ(arduino->connection, ProgrammerConnection::Serial);
        const ProgrammerDescription *mkII = fresh.programmerDescription(
                QStringLiteral("avrispmkII"));
        ASSERT_TRUE(mkII);
        EXPECT_EQ(mkII->connection, ProgrammerConnection::Usb);
        // Found by any of its names: avrdude 8 gives the mkII its other name, avrdude 7 an entry
        // of its own.
        const ProgrammerDescription *avrisp2 = fresh.programmerDescription(
                QStringLiteral("avrisp2"));
        ASSERT_TRUE(avrisp2);
        EXPECT_EQ(avrisp2 == mkII, secondNames);
        const ProgrammerDescription *usbasp = fresh.programmerDescription(QStringLiteral("usbasp"));
        ASSERT_TRUE(usbasp);
        EXPECT_TRUE(usbasp->usbVendorIds.contains(0x16c0));
        EXPECT_TRUE(usbasp->takes(QStringLiteral("ISP")));
        const ProgrammerDescription *serialupdi = fresh.programmerDescription(
                QStringLiteral("serialupdi"));
        ASSERT_TRUE(serialupdi);
        EXPECT_TRUE(serialupdi->takes(QStringLiteral("UPDI")));
        EXPECT_FALSE(fresh.programmerDescription(QStringLiteral("no-such-programmer")));
        // Every programmer listed has its description.
        for (const ToolCatalogue::Entry &entry : fresh.programmers)
            EXPECT_TRUE(fresh.programmerDescription(entry.first)) << entry.first.toStdString();

        const ToolCatalogue kept = ToolCatalogue::read(path, cache.path());
        EXPECT_EQ(summary(kept), summary(fresh));
    }
    if (read == 0)
        GTEST_SKIP() << "needs /usr/bin/avrdude or avrdude 8.2";
}
