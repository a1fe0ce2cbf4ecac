#pragma once

#include "platform/filedescriptor.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// Files that must be regular files, the one way every path a user names (or one made from it) is
// opened for data. Opening a serial device can reset the board behind it and opening a FIFO can
// block, so the kind of file is checked before it is opened, the open itself never waits, and the
// kind is checked again on the descriptor in case the path was swapped in between.
namespace RegularFile {

enum class Access {
    Read,
    Append, // writes go to the end; a missing file is made (empty)
};

enum class Links {
    Follow,
    Refuse, // a symbolic link at the path itself is refused, never followed
};

// The open file, as a descriptor that blocks as usual once open; nothing, with the reason as a
// sentence in *error, when the path names no regular file or it cannot be opened.
std::optional<FileDescriptor> open(const QString &path,
                                   Access access,
                                   QString *error = nullptr,
                                   Links links = Links::Follow);

// The whole file, or nothing with the reason in *error (missing, not a regular file, unreadable,
// or larger than `limit` bytes, which gives `tooLargeMessage`). At most `limit` + 1 bytes are
// read, so that a file that grows while it is read is still refused.
std::optional<QByteArray> read(const QString &path,
                               qint64 limit,
                               const QString &tooLargeMessage,
                               QString *error = nullptr);

// Writes all of bytes to fd, going on after interruptions and short writes; false, with the
// system's reason (such as "No space left on device") in *error, when a write fails.
bool writeAll(int fd, QByteArrayView bytes, QString *error = nullptr);

// The system's text for an errno value.
QString reason(int errorNumber);

} // namespace RegularFile
