/*
 * Gives tests a session controller wired to scripted dialogs, a fake port registry and a recording
 * host, plus macros that serve Qt events until a condition holds. The fixture owns all three
 * helpers and hands out their addresses through services(). Those pointers are valid only while
 * the fixture lives, so the fixture must outlive every controller it creates.
 */
#pragma once

#include "eventloopwait.h"
#include "fakeportregistry.h"
#include "qtprinters.h"
#include "scripteddialogs.h"

#include "serial/portaccess.h"
#include "session/console.h"
#include "session/porthandoff.h"
#include "session/sessioncloser.h"
#include "session/sessioncontroller.h"
#include "session/sessionfilechoosers.h"
#include "session/sessionhost.h"
#include "session/sessionportmenus.h"
#include "session/sessionruns.h"
#include "session/sessionsettingsform.h"
#include "session/sessionterminal.h"

#include <QList>
#include <QMenuBar>
#include <QTest>

#include <memory>

// Waits, serving events, until the condition holds; a gtest failure after the timeout.
#define WAIT_FOR_MS(condition, milliseconds) \
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(condition); }, milliseconds)) << #condition
// The timeout is eventCeilingMs, which must be in scope wherever the macro is used.
#define WAIT_FOR(condition) WAIT_FOR_MS(condition, eventCeilingMs)

// A session host that records what its sessions tell it.
class RecordingHost : public SessionHost
{
public:
    void sessionActivated(SessionController *controller) override
    {
        activations.append(controller);
    }
    void sessionClosing(SessionController *controller) override { closings.append(controller); }
    void addToRecentFiles(const QString &path) override { recentFiles.append(path); }
    // Ignores the menu bar, so no menus are installed in tests.
    void installMenus(QMenuBar *) override {}

    // Each list keeps call order, duplicates included.
    QList<SessionController *> activations;
    QList<SessionController *> closings;
    QStringList recentFiles;
};

// Everything a session needs, with scripted dialogs and a fake port registry.
struct SessionFixture
{
    ScriptedDialogs dialogs;
    FakePortRegistry registry;
    RecordingHost host;

    // Pointers into this fixture, in the order host, dialogs, registry.
    SessionServices services() { return {&host, &dialogs, &registry}; }

    // The raw pointer from the factory is wrapped at once, so the test owns the controller and it
    // is deleted when the unique_ptr goes.
    std::unique_ptr<SessionController> untitled(const QString &package = QStringLiteral("/usr"))
    {
        return std::unique_ptr<SessionController>(
                SessionController::createUntitled(QStringLiteral("Untitled 1"),
                                                  nullptr,
                                                  package,
                                                  services()));
    }
    std::unique_ptr<SessionController> named(const QString &path,
                                             const QVariantMap &dictionary,
                                             const QString &package = QStringLiteral("/usr"))
    {
        return std::unique_ptr<SessionController>(
                SessionController::createNamed(path, dictionary, package, services()));
    }
};
