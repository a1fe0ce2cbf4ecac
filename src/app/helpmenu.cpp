/*
 * Builds the Help menu's two actions once, in the constructor; install adds a Help menu holding
 * them to any menu bar it is given, and each action opens a modal message box over the active
 * window. The shortcuts box lists the standard key sequences in the platform's own notation. The
 * About box asks the callback for the avrdude path only when it opens. It then runs that path with
 * "-?" and reads the version from the tool's output, falling back to a plain sentence when the
 * tool is missing, hangs or prints no version.
 */
#include "helpmenu.h"

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>

#ifndef FLASHKIT_VERSION
// Used when the build defines no version of its own.
#define FLASHKIT_VERSION "unknown"
#endif

HelpMenu::HelpMenu(std::function<QString()> toolPath, QObject *parent)
    : QObject(parent)
    , m_toolPath(std::move(toolPath))
{
    m_shortcutsAction = new QAction(tr("&Keyboard Shortcuts"), this);
    connect(m_shortcutsAction, &QAction::triggered, this, &HelpMenu::showShortcuts);
    m_aboutAction = new QAction(tr("&About Flashkit"), this);
    // With this role Qt may move the action into the platform's application menu rather than leave
    // it under Help.
    m_aboutAction->setMenuRole(QAction::AboutRole);
    connect(m_aboutAction, &QAction::triggered, this, &HelpMenu::showAbout);
}

void HelpMenu::install(QMenuBar *menuBar)
{
    // Every call adds another Help menu, and the same two actions are shared by each menu bar they
    // are installed in.
    QMenu *help = menuBar->addMenu(tr("&Help"));
    help->addAction(m_shortcutsAction);
    help->addAction(m_aboutAction);
}

QString HelpMenu::shortcutsText()
{
    const auto key = [](const QKeySequence &sequence) {
        return sequence.toString(QKeySequence::NativeText);
    };
    const std::pair<QString, QString> rows[] = {
            {key(QKeySequence::New), tr("New session")},
            {key(QKeySequence::Open), tr("Open a session file")},
            {key(QKeySequence::Save), tr("Save the session")},
            {key(QKeySequence::SaveAs), tr("Save the session under another name")},
            {key(QKeySequence::Close), tr("Close the window")},
            {key(QKeySequence::Quit), tr("Quit")},
            {key(QKeySequence(Qt::CTRL | Qt::Key_U)), tr("Upload")},
            {key(QKeySequence(Qt::Key_Escape)),
             tr("Abort the run, or stop waiting for the bootloader's port")},
    };
    QString text;
    for (const auto &[sequence, what] : rows) {
        // A standard key that has no binding on this platform gives an empty string, and its row
        // is left out.
        if (!sequence.isEmpty())
            text += sequence + QStringLiteral("\t") + what + QLatin1Char('\n');
    }
    // Drops the newline after the last row.
    return text.trimmed();
}

QString HelpMenu::describeTool(const QString &toolPath)
{
    // A missing or non-executable path is reported without starting any process.
    if (!QFileInfo(toolPath).isExecutable())
        return tr("No avrdude at %1").arg(toolPath);
    QProcess process;
    // Merged so that the version is found whichever channel avrdude prints it on.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(toolPath, {QStringLiteral("-?")});
    // A tool that has not finished within 3 s is killed, then waited on for up to 1 s so the
    // process is not left running when this QProcess goes.
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(1000);
        return tr("avrdude at %1 (it did not tell its version)").arg(toolPath);
    }
    // Captures up to the first comma or white space: "avrdude version 7.1, ..." gives "7.1".
    static const QRegularExpression version(QStringLiteral("avrdude version ([^,\\s]+)"));
    const QRegularExpressionMatch match = version.match(QString::fromLocal8Bit(process.readAll()));
    if (!match.hasMatch())
        return tr("avrdude at %1 (it did not tell its version)").arg(toolPath);
    return tr("avrdude %1 at %2").arg(match.captured(1), toolPath);
}

void HelpMenu::showShortcuts()
{
    QMessageBox box(QApplication::activeWindow());
    box.setWindowTitle(tr("Keyboard Shortcuts"));
    box.setText(tr("Keyboard shortcuts"));
    box.setInformativeText(shortcutsText());
    box.exec();
}

void HelpMenu::showAbout()
{
    // The tool's text is escaped because the path is put into rich text, where a '<' or '&' would
    // be read as markup.
    QMessageBox::about(QApplication::activeWindow(),
                       tr("About Flashkit"),
                       tr("<p><b>Flashkit %1</b></p>"
                          "<p>Programs AVR microcontrollers through avrdude.</p><p>%2</p>")
                               .arg(QStringLiteral(FLASHKIT_VERSION),
                                    describeTool(m_toolPath()).toHtmlEscaped()));
}
