#include "instancechannel.h"

#include "platform/filedescriptor.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcInstance, "flashkit.instance", QtWarningMsg)

namespace {

constexpr int connectMilliseconds = 1000;
// The running instance answers from its event loop; a modal dialog there runs one too.
constexpr int answerMilliseconds = 5000;
// A connection that has not sent a whole message by then is dropped.
constexpr int messageMilliseconds = 5000;
constexpr int lockMilliseconds = 3000;
constexpr qsizetype maxPaths = 4096;

// The other end of a connected local socket runs as this user: anything else is not Flashkit of
// ours, whatever the socket's name says.
bool peerIsThisUser(int descriptor)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    return credentials.uid == ::getuid();
}

// A socket file of this user that nobody listens on any more can be removed; anything else at
// that path is left alone.
bool isOwnSocketFile(const QString &path)
{
    struct stat status
    {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return false;
    return S_ISSOCK(status.st_mode) && status.st_uid == ::getuid();
}

bool isPrivateFolder(const QByteArray &path)
{
    struct stat status
    {};
    return path.startsWith('/') && ::stat(path.constData(), &status) == 0 && S_ISDIR(status.st_mode)
           && status.st_uid == ::getuid() && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

QString lastError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The fallback folder in the shared temporary folder: made private if it is not there; used only if
// it is a real folder (not a link) of this user's that no one else may enter.
QString privateTempFolder(QString *problem)
{
    QString folder = QDir::tempPath() + QStringLiteral("/flashkit-%1").arg(::getuid());
    const QByteArray name = QFile::encodeName(folder);
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
        if (problem)
            *problem = QStringLiteral("%1 cannot be made: %2").arg(folder, lastError());
        return {};
    }
    struct stat status
    {};
    if (::lstat(name.constData(), &status) != 0 || !S_ISDIR(status.st_mode)
        || status.st_uid != ::getuid() || (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        if (problem)
            *problem = QStringLiteral("%1 is not a folder of this user's that only this user may "
                                      "enter")
                               .arg(folder);
        return {};
    }
    return folder;
}

void appendLength(QByteArray &bytes, quint32 length)
{
    const quint32 big = qToBigEndian(length);
    bytes.append(reinterpret_cast<const char *>(&big), sizeof big);
}

quint32 lengthAt(const QByteArray &bytes, qsizetype at)
{
    return qFromBigEndian<quint32>(bytes.constData() + at);
}

// The socket's address, or nothing when the path does not fit into one.
std::optional<sockaddr_un> addressOf(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.isEmpty() || std::size_t(name.size()) >= sizeof address.sun_path)
        return std::nullopt;
    std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
    return address;
}

void setTimeout(int descriptor, int option, int milliseconds)
{
    timeval timeout{};
    timeout.tv_sec = milliseconds / 1000;
    timeout.tv_usec = (milliseconds % 1000) * 1000;
    ::setsockopt(descriptor, SOL_SOCKET, option, &timeout, sizeof timeout);
}

// Sends all of bytes on a blocking socket whose send timeout is set.
bool sendAll(int descriptor, const QByteArray &bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::send(descriptor,
                                     bytes.constData() + sent,
                                     std::size_t(bytes.size() - sent),
                                     MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        sent += count;
    }
    return true;
}

// Held by one launch at a time while it looks for an instance and, finding none, becomes it. An
// advisory lock on a file in the private folder: the kernel lets it go with the process, however it
// ends, and taking it writes nothing to the disk.
class LaunchLock
{
public:
    explicit LaunchLock(const QString &path)
        : m_file(::open(QFile::encodeName(path).constData(),
                        O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                        S_IRUSR | S_IWUSR))
    {
        const QDeadlineTimer deadline(lockMilliseconds);
        QString problem = m_file.get() < 0 ? lastError() : QString();
        while (problem.isEmpty() && ::flock(m_file.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK)
                problem = lastError();
            else if (deadline.hasExpired())
                problem = QStringLiteral("another launch holds it");
            else
                ::usleep(10 * 1000);
        }
        if (problem.isEmpty())
            return;
        // This launch goes on without it, as it would without a runtime folder.
        qCWarning(lcInstance).noquote() << "could not take the launch lock" << path << problem;
        m_file.reset();
    }

private:
    FileDescriptor m_file; // closing it lets the lock go
};

// One connection to the serving instance: it reads one message, answers it and closes. It ends
// itself when the other end goes, when the message is bad, or when no whole message has come
// within the time allowed.
class HandOverConnection : public QObject
{
public:
    using Received = std::function<void(const QStringList &)>;

    HandOverConnection(int descriptor, Received received, QObject *parent)
        : QObject(parent)
        , m_descriptor(descriptor)
        , m_readable(new QSocketNotifier(descriptor, QSocketNotifier::Read, this))
        , m_received(std::move(received))
    {
        connect(m_readable, &QSocketNotifier::activated, this, [this] { read(); });
        QTimer::singleShot(messageMilliseconds, this, [this] {
            qCWarning(lcInstance) << "dropped a connection that sent no whole message";
            end();
        });
    }

    // Whatever has arrived by now, as the notifier would report it.
    void read()
    {
        if (m_ended)
            return;
        char chunk[4096];
        while (!complete()) {
            const ssize_t count = ::recv(m_descriptor.get(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return; // the rest comes later
            if (count <= 0)
                return end(); // the other end is gone, or the socket failed
            m_bytes.append(chunk, count);
            if (m_bytes.size() >= 4 && lengthAt(m_bytes, 0) > InstanceChannel::maxBodyBytes)
                return drop("too long");
        }
        const std::optional<QStringList> paths = InstanceChannel::decode(
                m_bytes.mid(4, lengthAt(m_bytes, 0)));
        if (!paths)
            return drop("malformed");
        const char answer = InstanceChannel::acknowledgement;
        ::send(m_descriptor.get(), &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        end();
        qCInfo(lcInstance) << "received" << *paths;
        m_received(*paths);
    }

private:
    void drop(const char *why)
    {
        qCWarning(lcInstance) << "dropped a hand-over message:" << why;
        end();
    }
    // Closes the connection now (the other end sees it at once) and goes later.
    void end()
    {
        m_ended = true;
        m_readable->setEnabled(false);
        m_descriptor.reset();
        deleteLater();
    }
    // Whether the length and the whole body it announces have come.
    bool complete() const
    {
        return m_bytes.size() >= 4 && m_bytes.size() >= 4 + qint64(lengthAt(m_bytes, 0));
    }

    FileDescriptor m_descriptor;
    QSocketNotifier *m_readable;
    Received m_received;
    QByteArray m_bytes;
    bool m_ended = false;
};

} // namespace

InstanceChannel::InstanceChannel(QObject *parent)
    : QObject(parent)
{}

InstanceChannel::~InstanceChannel()
{
    if (m_listening.get() < 0)
        return;
    delete m_connections; // before the socket it watches is closed
    m_listening.reset();
    ::unlink(QFile::encodeName(m_listeningPath).constData());
}

QString InstanceChannel::socketPath(QString *problem)
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const QString folder = isPrivateFolder(runtime) ? QFile::decodeName(runtime)
                                                    : privateTempFolder(problem);
    if (folder.isEmpty())
        return {};
    return folder + QStringLiteral("/flashkit-%1.socket").arg(::getuid());
}

QByteArray InstanceChannel::encode(const QStringList &paths)
{
    QByteArray body;
    for (const QString &path : paths) {
        const QByteArray utf8 = path.toUtf8();
        appendLength(body, quint32(utf8.size()));
        body.append(utf8);
    }
    QByteArray message;
    appendLength(message, quint32(body.size()));
    return message + body;
}

std::optional<QStringList> InstanceChannel::decode(const QByteArray &body)
{
    QStringList paths;
    qsizetype at = 0;
    while (at < body.size()) {
        if (body.size() - at < 4 || paths.size() >= maxPaths)
            return std::nullopt;
        const quint32 length = lengthAt(body, at);
        at += 4;
        if (length == 0 || length > quint32(body.size() - at))
            return std::nullopt;
        const QByteArray utf8 = body.mid(at, length);
        at += length;
        const QString path = QString::fromUtf8(utf8);
        if (utf8.contains('\0') || path.toUtf8() != utf8 || !path.startsWith(u'/'))
            return std::nullopt;
        paths.append(path);
    }
    return paths;
}

InstanceChannel::Outcome InstanceChannel::start(const QStringList &files)
{
    QString problem;
    const QString path = socketPath(&problem);
    if (path.isEmpty()) {
        qCWarning(lcInstance).noquote()
                << "no hand-over between launches:" << problem
                << "(set XDG_RUNTIME_DIR to a private folder, or remove that entry)";
        return Outcome::Alone;
    }
    // Two launches at once must not both find no instance and then remove each other's socket.
    const LaunchLock lock(path + QLatin1String(launchLockSuffix));
    switch (handOver(files)) {
    case Contact::HandedOver:
        return Outcome::HandedOver;
    case Contact::Refused:
        return Outcome::Alone;
    case Contact::NoInstance:
        break;
    }
    return listen() ? Outcome::Serving : Outcome::Alone;
}

InstanceChannel::Contact InstanceChannel::handOver(const QStringList &files)
{
    const std::optional<sockaddr_un> address = addressOf(socketPath());
    if (!address)
        return Contact::NoInstance;
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0)
        return Contact::NoInstance;
    // A Unix socket's connect waits at most the send timeout when the instance's queue is full.
    setTimeout(socket.get(), SO_SNDTIMEO, connectMilliseconds);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&*address), sizeof *address)
        != 0)
        return Contact::NoInstance;
    if (!peerIsThisUser(socket.get())) {
        qCWarning(lcInstance) << "the socket" << socketPath()
                              << "is served by another user; running without hand-over";
        return Contact::Refused;
    }
    setTimeout(socket.get(), SO_SNDTIMEO, answerMilliseconds);
    setTimeout(socket.get(), SO_RCVTIMEO, answerMilliseconds);
    char answer = 0;
    ssize_t count = -1;
    if (sendAll(socket.get(), encode(files))) {
        do
            count = ::recv(socket.get(), &answer, 1, 0);
        while (count < 0 && errno == EINTR);
    }
    if (count == 1 && answer == acknowledgement)
        return Contact::HandedOver;
    qCWarning(lcInstance).noquote()
            << "the running Flashkit did not take the files:"
            << (count == 0 ? QStringLiteral("it closed the connection") : lastError());
    return Contact::Refused;
}

bool InstanceChannel::listen()
{
    const QString path = socketPath();
    if (isOwnSocketFile(path)) {
        // Left by an instance that ended without removing it: nobody answered above.
        qCInfo(lcInstance) << "removing the stale socket" << path;
        ::unlink(QFile::encodeName(path).constData());
    }
    const std::optional<sockaddr_un> address = addressOf(path);
    if (!address) {
        qCWarning(lcInstance) << "cannot listen on" << path << "(the path is too long)";
        return false;
    }
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // The folder admits this user only; the socket itself is made so too.
    if (socket.get() < 0
        || ::bind(socket.get(), reinterpret_cast<const sockaddr *>(&*address), sizeof *address) != 0
        || ::chmod(address->sun_path, S_IRWXU) != 0 || ::listen(socket.get(), SOMAXCONN) != 0) {
        qCWarning(lcInstance).noquote() << "cannot listen on" << path << lastError();
        return false;
    }
    m_listening = std::move(socket);
    m_listeningPath = path;
    m_connections = new QSocketNotifier(m_listening.get(), QSocketNotifier::Read, this);
    connect(m_connections, &QSocketNotifier::activated, this, &InstanceChannel::accept);
    qCInfo(lcInstance) << "listening on" << path;
    return true;
}

void InstanceChannel::accept()
{
    for (;;) {
        const int descriptor = ::accept4(m_listening.get(),
                                         nullptr,
                                         nullptr,
                                         SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // none waiting (or out of descriptors: the notifier tells again)
        }
        if (!peerIsThisUser(descriptor)) {
            qCWarning(lcInstance) << "refused a connection from another user";
            ::close(descriptor);
            continue;
        }
        auto *connection = new HandOverConnection(
                descriptor,
                [this](const QStringList &files) {
                    // Queued after the sender was answered, so that an alert shown while opening
                    // does not hold up the launch that is waiting.
                    QMetaObject::invokeMethod(
                            this,
                            [this, files] { emit filesReceived(files); },
                            Qt::QueuedConnection);
                },
                this);
        connection->read();
    }
}
