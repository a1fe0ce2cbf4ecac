#include "instancechannel.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QTimer>
#include <QtEndian>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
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
bool peerIsThisUser(qintptr descriptor)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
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

// The fallback folder in the shared temporary folder: made private if it is not there; used only if
// it is a real folder (not a link) of this user's that no one else may enter.
QString privateTempFolder(QString *problem)
{
    QString folder = QDir::tempPath() + QStringLiteral("/flashkit-%1").arg(::getuid());
    const QByteArray name = QFile::encodeName(folder);
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
        if (problem)
            *problem = QStringLiteral("%1 cannot be made: %2")
                               .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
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

} // namespace

InstanceChannel::InstanceChannel(QObject *parent)
    : QObject(parent)
{}

InstanceChannel::~InstanceChannel() = default;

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
    QLockFile lock(path + QStringLiteral(".lock"));
    if (!lock.tryLock(lockMilliseconds))
        qCWarning(lcInstance) << "could not take the launch lock" << lock.fileName();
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
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(connectMilliseconds))
        return Contact::NoInstance;
    if (!peerIsThisUser(socket.socketDescriptor())) {
        qCWarning(lcInstance) << "the socket" << socketPath()
                              << "is served by another user; running without hand-over";
        return Contact::Refused;
    }
    socket.write(encode(files));
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(answerMilliseconds))
            break;
    }
    if (socket.bytesAvailable() < 1)
        socket.waitForReadyRead(answerMilliseconds);
    if (socket.read(1) == QByteArray(1, acknowledgement))
        return Contact::HandedOver;
    qCWarning(lcInstance) << "the running Flashkit did not take the files:" << socket.errorString();
    return Contact::Refused;
}

bool InstanceChannel::listen()
{
    const QString path = socketPath();
    if (isOwnSocketFile(path)) {
        // Left by an instance that ended without removing it: nobody answered above.
        qCInfo(lcInstance) << "removing the stale socket" << path;
        QLocalServer::removeServer(path);
    }
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(path)) {
        qCWarning(lcInstance) << "cannot listen on" << path << m_server->errorString();
        delete m_server;
        m_server = nullptr;
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &InstanceChannel::accept);
    qCInfo(lcInstance) << "listening on" << path;
    return true;
}

void InstanceChannel::accept()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsThisUser(socket->socketDescriptor())) {
            qCWarning(lcInstance) << "refused a connection from another user";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readMessage(socket); });
        QTimer::singleShot(messageMilliseconds, socket, [socket] {
            qCWarning(lcInstance) << "dropped a connection that sent no whole message";
            socket->abort();
            socket->deleteLater();
        });
        readMessage(socket);
    }
}

void InstanceChannel::readMessage(QLocalSocket *socket)
{
    if (socket->property("answered").toBool() || socket->bytesAvailable() < 4)
        return;
    const quint32 length = lengthAt(socket->peek(4), 0);
    const auto drop = [socket](const char *why) {
        qCWarning(lcInstance) << "dropped a hand-over message:" << why;
        socket->abort();
        socket->deleteLater();
    };
    if (length > maxBodyBytes)
        return drop("too long");
    if (socket->bytesAvailable() < 4 + qint64(length))
        return;
    socket->read(4);
    const std::optional<QStringList> paths = decode(socket->read(length));
    if (!paths)
        return drop("malformed");
    socket->setProperty("answered", true);
    socket->write(QByteArray(1, acknowledgement));
    socket->flush();
    socket->disconnectFromServer();
    qCInfo(lcInstance) << "received" << *paths;
    QMetaObject::invokeMethod(
            this, [this, files = *paths] { emit filesReceived(files); }, Qt::QueuedConnection);
}
