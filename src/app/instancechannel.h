#pragma once

#include "platform/filedescriptor.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QObject>
#include <QStringList>

#include <optional>

class QSocketNotifier;

Q_DECLARE_LOGGING_CATEGORY(lcInstance)

// The hand-over between launches of one user: the first Flashkit listens on a Unix socket that
// only this user can reach; a later launch sends it the files to open and exits, so that one
// program keeps the untitled numbering and the recent files. (Plain sockets and a socket notifier:
// a network library and its dozen dependencies would cost every launch their loading.)
class InstanceChannel : public QObject
{
    Q_OBJECT
public:
    enum class Outcome {
        HandedOver, // a running instance took the files: this launch ends
        Serving,    // this launch is the instance now and listens for later ones
        Alone,      // neither was possible (logged); this launch runs by itself
    };

    explicit InstanceChannel(QObject *parent = nullptr);
    ~InstanceChannel() override;

    // Hands the files (absolute paths) to a running instance of this user, or becomes the
    // instance. A socket left by a crashed instance is replaced.
    Outcome start(const QStringList &files);

    // In the user's private runtime folder when there is one, else in a folder of this user's
    // own inside the temporary folder ("flashkit-" and the user id), made with access for the
    // user only. Empty, with the reason in `problem`, when that folder exists but is not the
    // user's own and private (another user made it first, or it is a link): the launch then runs
    // by itself rather than trust it.
    static QString socketPath(QString *problem = nullptr);

    // A message: a 4-byte big-endian length of the body, then the body: for each path a 4-byte
    // big-endian length and the path's UTF-8 bytes. No paths asks for a new session.
    static QByteArray encode(const QStringList &paths);
    // The paths of a message body, or nothing when it is malformed: lengths that do not add up, a
    // path that is empty, not absolute, not UTF-8 or holds a NUL.
    static std::optional<QStringList> decode(const QByteArray &body);

    static constexpr quint32 maxBodyBytes = 1u << 20;
    static constexpr char acknowledgement = 'k';
    // Beside the socket, the file whose lock one launch at a time holds while it looks for an
    // instance. (Not ".lock": builds before it kept a lock file of another kind there.)
    static constexpr char launchLockSuffix[] = ".launch-lock";

signals:
    // Queued after the sender was answered, so that an alert shown while opening does not hold
    // up the launch that is waiting.
    void filesReceived(const QStringList &paths);

private:
    enum class Contact { HandedOver, NoInstance, Refused };
    Contact handOver(const QStringList &files);
    bool listen();
    void accept();

    FileDescriptor m_listening; // the listening socket, when serving
    QString m_listeningPath;
    QSocketNotifier *m_connections = nullptr;
};
