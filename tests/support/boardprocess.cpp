/*
 * Starts the board emulator as a child process, with its link and its state folder inside a
 * private temporary directory, and waits until the link appears. The destructor stops the child
 * and reaps it. The memory accessors read the files the emulator keeps in that state folder.
 * IntelHex converts between byte arrays and Intel hex text.
 */
#include "boardprocess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened reads as an empty array, so a memory the board never saved
    // comes back empty.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

BoardProcess::BoardProcess(const QStringList &extraArguments)
{
    if (!m_dir.isValid())
        return;
    // The state folder must exist before the emulator starts, since it is passed as --state-dir.
    QDir(m_dir.path()).mkdir(QStringLiteral("state"));
    QStringList arguments{QStringLiteral("--link"),
                          linkPath(),
                          QStringLiteral("--state-dir"),
                          m_dir.filePath(QStringLiteral("state")),
                          QStringLiteral("--lifetime-s"),
                          QStringLiteral("300")};
    arguments += extraArguments;
    // argv points into these buffers, so bytes must outlive the spawn. argv[0] is the emulator's
    // path.
    std::vector<QByteArray> bytes{QByteArray(BOARD_EMULATOR)};
    for (const QString &argument : arguments)
        bytes.push_back(QFile::encodeName(argument));
    std::vector<char *> argv;
    for (QByteArray &b : bytes)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    // When spawning fails, m_pid is -1, so the destructor sends no signal and isReady() stays
    // false.
    if (::posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        m_pid = -1;
        return;
    }
    // The board makes its link last, once it answers. A generous wait: a busy machine may take
    // long to start it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (QFileInfo(linkPath()).isSymLink()) {
            m_ready = true;
            return;
        }
        int status = 0;
        // The board ended before making its link: it is reaped here and m_pid is cleared. If the
        // deadline passes instead, m_pid is kept and the destructor stops the child.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

BoardProcess::~BoardProcess()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    // The child gets 300 rounds of 10 ms, about 3 s, to end on SIGTERM before SIGKILL and a
    // blocking wait.
    for (int i = 0; i < 300; ++i) {
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
}

QByteArray BoardProcess::flash() const
{
    return readAll(m_dir.filePath(QStringLiteral("state/flash.bin")));
}

QByteArray BoardProcess::eeprom() const
{
    return readAll(m_dir.filePath(QStringLiteral("state/eeprom.bin")));
}

QMap<QString, int> BoardProcess::fuses() const
{
    QMap<QString, int> fuses;
    const QList<QByteArray> lines = readAll(m_dir.filePath(QStringLiteral("state/fuses.txt")))
                                            .split('\n');
    for (const QByteArray &line : lines) {
        // eq > 0 skips lines with no '=' or with an empty name. The value is hexadecimal, so
        // "lfuse=ff" gives 255.
        const int eq = line.indexOf('=');
        if (eq > 0)
            fuses.insert(QString::fromLatin1(line.left(eq)), line.mid(eq + 1).toInt(nullptr, 16));
    }
    return fuses;
}

namespace IntelHex {

bool write(const QString &path, const QByteArray &data, int offset)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray text;
    for (int at = 0; at < data.size(); at += 16) {
        const QByteArray chunk = data.mid(at, 16);
        // The record's address field takes only the low 16 bits of offset + at.
        const int address = offset + at;
        QByteArray record;
        record.append(char(chunk.size()));
        record.append(char((address >> 8) & 0xff));
        record.append(char(address & 0xff));
        record.append(char(0));
        record.append(chunk);
        unsigned sum = 0;
        for (const char c : record)
            sum += static_cast<unsigned char>(c);
        // The checksum is chosen so that all the record's bytes add up to 0 mod 256: a sum of
        // 0x1F3 gives 0x0D.
        record.append(char((0x100 - (sum & 0xff)) & 0xff));
        text += ':' + record.toHex().toUpper() + '\n';
    }
    // This is the end-of-file record that read() stops at.
    text += ":00000001FF\n";
    return file.write(text) == text.size();
}

QByteArray read(const QString &path, int size)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Bytes no record writes stay 0xff, and the image grows, padded with 0xff, when data lies
    // beyond size.
    QByteArray image(size, char(0xff));
    int base = 0;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.isEmpty())
            continue;
        if (!line.startsWith(':'))
            return {};
        const QByteArray record = QByteArray::fromHex(line.mid(1));
        // Fewer than five bytes cannot hold the count, the two address bytes, the type and the
        // checksum.
        if (record.size() < 5)
            return {};
        unsigned sum = 0;
        for (const char c : record)
            sum += static_cast<unsigned char>(c);
        // The sum includes the checksum byte, so a correct record totals 0 mod 256.
        if ((sum & 0xff) != 0)
            return {};
        const int length = static_cast<unsigned char>(record[0]);
        const int address = (static_cast<unsigned char>(record[1]) << 8)
                            | static_cast<unsigned char>(record[2]);
        const int type = static_cast<unsigned char>(record[3]);
        if (type == 0) {
            const int at = base + address;
            if (image.size() < at + length)
                image.resize(at + length, char(0xff));
            image.replace(at, length, record.mid(4, length));
        } else if (type == 2) {
            // An extended segment address is shifted left by 4; an extended linear address (type
            // 4) is shifted left by 16, so 0x0001 gives base 0x10000.
            base = ((static_cast<unsigned char>(record[4]) << 8)
                    | static_cast<unsigned char>(record[5]))
                   << 4;
        } else if (type == 4) {
            base = ((static_cast<unsigned char>(record[4]) << 8)
                    | static_cast<unsigned char>(record[5]))
                   << 16;
        } else if (type == 1) {
            // Lines after the end-of-file record are ignored.
            break;
        }
    }
    return image;
}

} // namespace IntelHex
