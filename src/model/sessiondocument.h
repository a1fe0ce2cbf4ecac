#pragma once

#include "platform/refusal.h"

#include <QString>
#include <QVariantMap>

#include <optional>

// A session's document: its file name, whether it has ever been saved, the settings dictionary as
// the window edits it and as last saved, and the ports the file named (kept when they are not
// present now). Knows nothing of windows.
class SessionDocument
{
public:
    // A document over a file's dictionary (or the defaults alone when fileDictionary is null).
    SessionDocument(const QString &filename, bool untitled, const QVariantMap *fileDictionary);

    // Reads a session file: the one way both the application and batch mode open one. A relative
    // path is made absolute here, so the document's name never depends on the working directory
    // again. Nothing, with the reason in *error, when the file cannot be read as a session file.
    static std::optional<SessionDocument> open(const QString &path, QString *error = nullptr);

    const QString &filename() const { return m_filename; }
    bool untitled() const { return m_untitled; }
    QVariantMap &dictionary() { return m_dictionary; }
    const QVariantMap &dictionary() const { return m_dictionary; }
    QVariantMap &savedDictionary() { return m_savedDictionary; }
    const QVariantMap &savedDictionary() const { return m_savedDictionary; }
    const QString &originalSerialPort() const { return m_originalSerialPort; }
    const QString &originalTerminalPort() const { return m_originalTerminalPort; }
    // A selected port that vanished is kept like one the file named, so that it is saved and
    // selected again when it comes back.
    void keepSerialPort(const QString &title) { m_originalSerialPort = title; }
    void keepTerminalPort(const QString &title) { m_originalTerminalPort = title; }

    // The dictionary as a run reads it: relative image paths and dump folder taken from the
    // session file's folder (home while untitled), "~" expanded. The dictionary itself keeps
    // what the user wrote.
    QVariantMap runDictionary() const;

    // The window frames take no part: they are stored when a session ends, into one of the two
    // dictionaries only, and moving a window is not a change.
    bool hasUnsavedChanges() const;

    // The board of a port entry (key) came back under another name. Wherever the document held
    // the old name (current, saved, or the name the file gave) it takes the new one, so that
    // following the board is not counted as a change of the user's.
    void portRenamed(const QString &key, const QString &from, const QString &to);

    // Writes the dictionary to the file; the refusal says why it could not be written (the file
    // is then untouched).
    std::optional<Refusal> write(const QVariantMap &dictionary) const;
    // How long a write waits for another program that holds the session's lock.
    static constexpr int counterLockMilliseconds = 5000;
    // Writes the current dictionary and takes it as the saved one.
    std::optional<Refusal> save();
    // Writes the current dictionary under another name; on failure the name stays as it was.
    std::optional<Refusal> saveAs(const QString &filename);

private:
    // Writes the dictionary, with the counters that other programs move on in the file (see
    // SessionKeys::serialNumberNext) taken from the file where it is further along; the
    // dictionary then holds what was written.
    std::optional<Refusal> writeKeepingCounters(QVariantMap &dictionary) const;

    QString m_filename;
    bool m_untitled = true;
    QVariantMap m_dictionary;
    QVariantMap m_savedDictionary;
    QString m_originalSerialPort;
    QString m_originalTerminalPort;
};
