#include "packagewindow.h"
#include "ui_mainwindow.h"

#include "platform/constants.h"
#include "serial/extraports.h"
#include "serial/findports.h"
#include "serial/portdetails.h"
#include "terminal/pasteguard.h"
#include "tool/packagepath.h"

#include <QLabel>
#include <QLocale>
#include <QMainWindow>
#include <QSettings>

PackageWindow::PackageWindow(PortRegistry &registry,
                             PortDetailsSource &details,
                             PortMonitor &monitor,
                             QObject *parent)
    : QObject(parent)
    , m_registry(registry)
    , m_details(details)
    , m_monitor(monitor)
    , m_window(std::make_unique<QMainWindow>())
    , m_ui(std::make_unique<Ui::MainWindow>())
{
    m_ui->setupUi(m_window.get());
    m_ui->package->setText(PackagePath::stored());
    connect(m_ui->useDetectedPackageButton,
            &QPushButton::clicked,
            this,
            &PackageWindow::useDetectedPackage);

    // Pasting with nothing on the clipboard must not reach Qt's text control (it crashes there).
    m_ui->extraPorts->installEventFilter(new PasteGuard(m_ui->extraPorts));
    m_ui->extraPorts->setPlainText(QSettings()
                                           .value(AppSettings::extraSerialPorts)
                                           .toStringList()
                                           .join(QLatin1Char('\n')));
    connect(m_ui->extraPorts, &QPlainTextEdit::textChanged, this, [this] {
        QStringList patterns;
        for (const QString &line : m_ui->extraPorts->toPlainText().split(QLatin1Char('\n'))) {
            if (!line.trimmed().isEmpty())
                patterns.append(line.trimmed());
        }
        QSettings().setValue(AppSettings::extraSerialPorts, patterns);
        m_monitor.reloadPatterns();
    });
    showRefusedPatterns(m_monitor.refusedPatterns());
    connect(&m_monitor, &PortMonitor::patternsRefused, this, &PackageWindow::showRefusedPatterns);
}

void PackageWindow::showRefusedPatterns(const QStringList &patterns)
{
    QLabel *label = m_ui->refusedPatternsLabel;
    label->setVisible(!patterns.isEmpty());
    if (patterns.isEmpty()) {
        label->clear();
        return;
    }
    label->setText(tr("Not used, as each would watch more than %1 folders or read more than %2 "
                      "names: %3")
                           .arg(ExtraPorts::maxFoldersPerPattern)
                           .arg(QLocale().toString(ExtraPorts::maxNamesPerPattern))
                           .arg(patterns.join(QStringLiteral(", "))));
}

PackageWindow::~PackageWindow() = default;

QMenuBar *PackageWindow::menuBar() const
{
    return m_window->menuBar();
}

void PackageWindow::show()
{
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

QString PackageWindow::package() const
{
    return m_ui->package->text();
}

void PackageWindow::useDetectedPackage()
{
    m_ui->package->setText(PackagePath::detected());
}

void PackageWindow::showPortList()
{
    m_window->show();
    m_window->raise();
    QStringList names;
    QStringList paths;
    const int count = findPorts(m_registry, &names, &paths, maxPorts);
    QPlainTextEdit *view = m_ui->serialPortView;
    for (int i = 0; i < count; ++i) {
        view->moveCursor(QTextCursor::End);
        view->insertPlainText(names.at(i) + QLatin1Char('\n'));
    }
    // Then what is behind each port.
    for (int i = 0; i < count; ++i) {
        const SerialPort port{names.at(i), paths.at(i)};
        view->moveCursor(QTextCursor::End);
        view->insertPlainText(describePort(port, m_details.details(port.path)) + QLatin1Char('\n'));
    }
}

void PackageWindow::listChange(const PortChange &change)
{
    QPlainTextEdit *view = m_ui->serialPortView;
    const auto block = [view](const QString &kind, const QString &name) {
        view->moveCursor(QTextCursor::End);
        view->insertPlainText(QStringLiteral("--------------\n") + kind + name
                              + QStringLiteral("\n--------------\n"));
    };
    for (const QString &name : change.added)
        block(QStringLiteral("Added : "), name);
    for (const QString &name : change.removed)
        block(QStringLiteral("Removed : "), name);
}
