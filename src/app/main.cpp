// Flashkit: programs AVR microcontrollers through avrdude, one session window per board.
#include "app/applicationcontroller.h"
#include "app/batch.h"
#include "app/batchsignals.h"
#include "app/instancechannel.h"
#include "app/signalhandoff.h"
#include "app/windowshownreport.h"
#include "model/sessionpaths.h"
#include "platform/qtdialogs.h"
#include "serial/extraportmatches.h"
#include "serial/linuxportwatch.h"
#include "serial/systemportregistry.h"
#include "tool/packagepath.h"

#include <QApplication>
#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

void printHelp()
{
    std::fputs("Usage: flashkit [FILE.flashkit ...]\n"
               "       flashkit --batch ACTION SESSION_FILE\n"
               "       flashkit --help\n"
               "\n"
               "Without --batch, opens a session window for each session file given (or an\n"
               "untitled session when there is none).\n\n",
               stdout);
    std::fputs(Batch::usage().toLocal8Bit().constData(), stdout);
}

void setNames()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Flashkit"));
    QCoreApplication::setApplicationName(QStringLiteral("flashkit"));
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            printHelp();
            return 0;
        }
    }
    if (argc >= 2 && std::strcmp(argv[1], "--batch") == 0) {
        BatchSignals::install();
        QCoreApplication app(argc, argv);
        setNames();
        if (argc != 4) {
            std::fputs(Batch::usage().toLocal8Bit().constData(), stderr);
            return Batch::alertExitStatus;
        }
        return Batch::run(QString::fromLocal8Bit(argv[2]),
                          QString::fromLocal8Bit(argv[3]),
                          PackagePath::stored());
    }

    QApplication app(argc, argv);
    setNames();
    QApplication::setApplicationDisplayName(QStringLiteral("Flashkit"));
    QApplication::setDesktopFileName(QStringLiteral("flashkit"));
    WindowShownReport::installIfAsked();

    // Made absolute here: the running instance they may be handed to works in another folder.
    QStringList files;
    for (const QString &file : QCoreApplication::arguments().mid(1))
        files.append(SessionPaths::absoluteFile(file));
    InstanceChannel channel;
    if (channel.start(files) == InstanceChannel::Outcome::HandedOver)
        return 0;

    QtDialogs dialogs;
    // The watch's walker matches the extra-port patterns on its own thread; the registry reads
    // what it found, so no enumeration walks folders on the main thread.
    auto extraPortMatches = std::make_shared<ExtraPortMatches>();
    SystemPortRegistry registry(extraPortMatches);
    auto portWatch = std::make_unique<LinuxPortWatch>();
    portWatch->shareMatches(extraPortMatches);
    ApplicationController application(&dialogs, &registry, std::move(portWatch));
    application.setUpAfterLoad();
    // A signal ends the runs and the event loop without the save question.
    SignalHandoff signalHandoff;
    QObject::connect(&channel,
                     &InstanceChannel::filesReceived,
                     &application,
                     &ApplicationController::openHandedOver);
    // The desktop's requests to open files, served before the start-up timer fires.
    application.openFiles(files);
    // A signal that came while an alert was open ended that alert's loop, not one yet to run.
    if (const std::optional<int> status = signalHandoff.exitStatus())
        return *status;
    return QApplication::exec();
}
