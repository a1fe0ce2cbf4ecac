/*
 * Keeps one session's settings twice, as edited and as last saved, and writes them to the session
 * file. Construction overlays the file's dictionary on the defaults and records the port names the
 * file gave. open makes the path absolute before reading it as a property list. Every write goes
 * through writeKeepingCounters, which takes the shared lock when a serial-number counter is
 * involved and keeps the file's counter when it is further along. save and saveAs change the saved
 * copy, the name and the untitled flag only when the write succeeds.
 */
#include "sessiondocument.h"

#include "model/plistfile.h"
#include "model/sessionlock.h"
#include "model/sessionpaths.h"
#include "model/sessionsettings.h"

#include <QCoreApplication>
#include <QLockFile>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcDocument, "flashkit.session")

SessionDocument::SessionDocument(const QString &filename,
                                 bool untitled,
                                 const QVariantMap *fileDictionary)
    : m_filename(filename)
    , m_untitled(untitled)
    , m_dictionary(SessionSettings::overlay(fileDictionary))
    , m_savedDictionary(m_dictionary)
{
    // Taken from the dictionary as read, before the overlay with the defaults.
    if (fileDictionary) {
        m_originalSerialPort = SessionSettings::stringValue(*fileDictionary,
                                                            SessionKeys::avrSerialPort);
        m_originalTerminalPort = SessionSettings::stringValue(*fileDictionary,
                                                              SessionKeys::terminalSerialPort);
    }
}

std::optional<SessionDocument> SessionDocument::open(const QString &path, QString *error)
{
    const QString absolute = SessionPaths::absoluteFile(path);
    const std::optional<QVariantMap> file = PlistFile::read(absolute, error);
    if (!file)
        return std::nullopt;
    // The pointer into the local optional is only used during construction.
    return SessionDocument(absolute, false, &*file);
}

QVariantMap SessionDocument::runDictionary() const
{
    return SessionPaths::forRun(m_dictionary, SessionPaths::baseFolder(m_filename, m_untitled));
}

bool SessionDocument::hasUnsavedChanges() const
{
    // The lambda takes its own copy, so removing the frames never touches the members.
    const auto withoutFrames = [](QVariantMap dictionary) {
        dictionary.remove(SessionKeys::windowFrame);
        dictionary.remove(SessionKeys::terminalWindowFrame);
        return dictionary;
    };
    return withoutFrames(m_dictionary) != withoutFrames(m_savedDictionary);
}

std::optional<Refusal> SessionDocument::write(const QVariantMap &dictionary) const
{
    // A copy, because writeKeepingCounters may insert the counter and the caller's dictionary is
    // const.
    QVariantMap written = dictionary;
    return writeKeepingCounters(written);
}

std::optional<Refusal> SessionDocument::writeKeepingCounters(QVariantMap &dictionary) const
{
    const QString &counter = SessionKeys::serialNumberNext;
    // Nothing when the file cannot be read or holds no readable counter; this read takes no lock.
    const auto counterIn = [](const QString &file) -> std::optional<qint64> {
        const std::optional<QVariantMap> onDisk = PlistFile::read(file);
        return onDisk ? SessionSettings::integerOrHexValue(*onDisk, SessionKeys::serialNumberNext)
                      : std::nullopt;
    };
    // Only a session with the counter, here or in the file, takes the lock.
    std::optional<QLockFile> lock;
    // This unlocked look only decides whether to lock. The file is read again under the lock,
    // because another program may have advanced the counter in between.
    if (dictionary.contains(counter) || counterIn(m_filename)) {
        lock.emplace(m_filename + QStringLiteral(".lock"));
        if (const std::optional<QString> why = SessionLock::take(*lock, counterLockMilliseconds))
            return Refusal{QCoreApplication::translate("SessionController",
                                                       "The session could not be saved."),
                           QCoreApplication::translate("SessionController",
                                                       "%1\n\nThe session keeps its unsaved "
                                                       "changes.")
                                   .arg(*why)};
        const std::optional<qint64> onDisk = counterIn(m_filename);
        const std::optional<qint64> own = SessionSettings::integerOrHexValue(dictionary, counter);
        // Suppose the own value is "0x10" (16) and the file holds 20: 20 is inserted. If the own
        // value is 25, it stays. If there is no own value, the file's is added.
        if (onDisk && (!own || *onDisk > *own))
            dictionary.insert(counter, *onDisk);
    }
    QString error;
    // When taken, the lock is held across the write and released as the QLockFile is destroyed on
    // return.
    if (PlistFile::write(m_filename, dictionary, &error))
        return std::nullopt;
    qCWarning(lcDocument) << "could not write" << m_filename << error;
    return Refusal{QCoreApplication::translate("SessionController",
                                               "The session could not be saved."),
                   QCoreApplication::translate("SessionController",
                                               "Writing “%1” failed: %2\n\nThe session keeps its "
                                               "unsaved changes.")
                           .arg(m_filename, error)};
}

std::optional<Refusal> SessionDocument::save()
{
    // Passed by reference, so a counter taken from the file also lands in the current dictionary,
    // and the saved copy then matches it.
    std::optional<Refusal> refused = writeKeepingCounters(m_dictionary);
    if (!refused)
        m_savedDictionary = m_dictionary;
    return refused;
}

std::optional<Refusal> SessionDocument::saveAs(const QString &filename)
{
    const QString previous = m_filename;
    // Set before saving, because writeKeepingCounters uses m_filename for both the lock and the
    // target.
    m_filename = filename;
    std::optional<Refusal> refused = save();
    if (refused)
        m_filename = previous;
    else
        m_untitled = false;
    return refused;
}

void SessionDocument::portRenamed(const QString &key, const QString &from, const QString &to)
{
    // Both copies are renamed alike, so hasUnsavedChanges still finds them equal.
    for (QVariantMap *dictionary : {&m_dictionary, &m_savedDictionary}) {
        if (SessionSettings::stringValue(*dictionary, key) == from)
            dictionary->insert(key, to);
    }
    // Only the two port keys have a name from the file; for any other key only the dictionaries
    // change.
    QString *original = key == SessionKeys::avrSerialPort        ? &m_originalSerialPort
                        : key == SessionKeys::terminalSerialPort ? &m_originalTerminalPort
                                                                 : nullptr;
    if (original && *original == from)
        *original = to;
}
