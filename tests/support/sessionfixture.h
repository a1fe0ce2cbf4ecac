#pragma once

#include "fakeportregistry.h"
#include "qtprinters.h"
#include "scripteddialogs.h"

#include "session/dode.h"
#include "session/sessionhost.h"

#include <QList>
#include <QMenuBar>
#include <QTest>

#include <memory>

// Waits, serving events, until the condition holds; a gtest failure after the timeout.
#define WAIT_FOR_MS(condition, milliseconds) \
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(condition); }, milliseconds)) << #condition
#define WAIT_FOR(condition) WAIT_FOR_MS(condition, 5000)

// A session host that records what its sessions tell it.
class RecordingHost : public SessionHost
{
public:
    void dodeBecameActive(Dode *dode) override { activations.append(dode); }
    void dodeClosing(Dode *dode) override { closings.append(dode); }
    void addToRecentFiles(const QString &path) override { recentFiles.append(path); }
    void installMenus(QMenuBar *) override {}

    QList<Dode *> activations;
    QList<Dode *> closings;
    QStringList recentFiles;
};

// Everything a session needs, with scripted dialogs and a fake port registry.
struct SessionFixture
{
    ScriptedDialogs dialogs;
    FakePortRegistry registry;
    RecordingHost host;

    SessionServices services() { return {&host, &dialogs, &registry}; }

    std::unique_ptr<Dode> untitled(const QString &package = QStringLiteral("/usr"))
    {
        return std::unique_ptr<Dode>(
                Dode::initWithUntitled(QStringLiteral("Untitled 1"), nullptr, package, services()));
    }
    std::unique_ptr<Dode> named(const QString &path,
                                const QVariantMap &dictionary,
                                const QString &package = QStringLiteral("/usr"))
    {
        return std::unique_ptr<Dode>(Dode::initWithName(path, dictionary, package, services()));
    }
};
