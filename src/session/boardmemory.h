#pragma once

#include "serial/boardidentity.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

class SessionDocument;

// The boards on a session's two port entries, remembered by identity as well as by title, so
// that a board that comes back under another name is selected again.
class BoardMemory
{
public:
    // A port entry of the session: the key of its title and the key of its board's identity.
    struct Entry
    {
        QString titleKey;
        QString identityKey;
    };
    static const Entry &avrPort();
    static const Entry &terminalPort();

    explicit BoardMemory(SessionDocument &document);

    // The user chose title in the entry's menu. details is null for an item that is no port
    // ("(Dynamic)"); the entry then keeps no identity.
    void chosen(const Entry &entry, const QString &title, const PortDetails *details);

    // A port that carries the remembered board under another name, now the entry's title.
    struct Followed
    {
        int index = -1; // into the ports given to follow
        QString title;
        QString message; // "ttyACM0 is now ttyACM1"
    };
    // For an entry whose menu has nothing selected (its title is not listed): the port with the
    // remembered board's identity, the document naming it from now on; nothing when no single
    // port carries it.
    std::optional<Followed> follow(const Entry &entry, const QList<DetailedPort> &ports);
    // Whether follow could find anything: the entry has a title and a board's identity. When not,
    // the ports' details need not be read for it.
    bool remembersBoard(const Entry &entry) const;

    // The title the entry was last given: by the file, by the user or by following the board.
    QString rememberedTitle(const Entry &entry) const;

private:
    SessionDocument &m_document;
    // Titles set during the session, by title key; the document's until then.
    QHash<QString, QString> m_titles;
};
