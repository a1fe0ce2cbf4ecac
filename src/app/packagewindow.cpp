/*
 * Builds the package and port window lazily: its first build happens on the first call of window,
 * ui or show. Until then the package path, the refused patterns and the port-list text are kept in
 * members and put into the widgets during that build. Each edit of the extra-port patterns is
 * saved to QSettings and makes the monitor reload them; the monitor reports the patterns it would
 * not use through a signal, which this window shows under the editor. The port list gets the found
 * ports with their details, then a framed block for each added or removed port.
 */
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

#include <utility>

PackageWindow::PackageWindow(PortRegistry &registry,
                             PortDetailsSource &details,
                             PortMonitor &monitor,
                             std::function<void(QMenuBar *)> installMenus,
                             QObject *parent)
    : QObject(parent)
    , m_registry(registry)
    , m_details(details)
    , m_monitor(monitor)
    , m_installMenus(std::move(installMenus))
    , m_package(PackagePath::stored())
    , m_refusedPatterns(monitor.refusedPatterns())
{
    // The signal may come before build; showRefusedPatterns then only stores the list.
    connect(&m_monitor, &PortMonitor::patternsRefused, this, &PackageWindow::showRefusedPatterns);
}

PackageWindow::~PackageWindow() = default;

void PackageWindow::build()
{
    // Built once; every later call returns here.
    if (m_window)
        return;
    m_window = std::make_unique<QMainWindow>();
    m_ui = std::make_unique<Ui::MainWindow>();
    m_ui->setupUi(m_window.get());
    m_ui->package->setText(m_package);
    connect(m_ui->useDetectedPackageButton,
            &QPushButton::clicked,
            this,
            &PackageWindow::useDetectedPackage);

    // Pasting with nothing on the clipboard must not reach Qt's text control (it crashes there).
    m_ui->extraPorts->installEventFilter(new PasteGuard(m_ui->extraPorts));
    // The stored list is shown one pattern per line.
    m_ui->extraPorts->setPlainText(QSettings()
                                           .value(AppSettings::extraSerialPorts)
                                           .toStringList()
                                           .join(QLatin1Char('\n')));
    connect(m_ui->extraPorts, &QPlainTextEdit::textChanged, this, [this] {
        // Every keystroke rebuilds the whole list: each line is trimmed and blank ones are
        // dropped, so "  /dev/ttyX*  \n\n" saves ["/dev/ttyX*"]. The monitor then reloads, which
        // may report refused patterns back.
        QStringList patterns;
        for (const QString &line : m_ui->extraPorts->toPlainText().split(QLatin1Char('\n'))) {
            if (!line.trimmed().isEmpty())
                patterns.append(line.trimmed());
        }
        QSettings().setValue(AppSettings::extraSerialPorts, patterns);
        m_monitor.reloadPatterns();
    });
    // Shows what was refused before the widgets existed.
    showRefusedPatterns(m_refusedPatterns);
    // m_ui now exists, so the buffered text goes straight into the view, and exchange leaves the
    // buffer empty.
    appendToPortList(std::exchange(m_portList, QString()));
    // The callback may be empty, and then the window gets no menus.
    if (m_installMenus)
        m_installMenus(m_window->menuBar());
}

void PackageWindow::showRefusedPatterns(const QStringList &patterns)
{
    m_refusedPatterns = patterns;
    // Without widgets the list is only stored, for build to show.
    if (!m_ui)
        return;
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

QMainWindow *PackageWindow::window()
{
    build();
    return m_window.get();
}

Ui::MainWindow *PackageWindow::ui()
{
    build();
    return m_ui.get();
}

void PackageWindow::show()
{
    build();
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

QString PackageWindow::package() const
{
    // Before build, the stored path; after it, the field's text, which the user may have edited.
    return m_ui ? m_ui->package->text() : m_package;
}

void PackageWindow::useDetectedPackage()
{
    // Stored even without widgets, so that build shows it.
    m_package = PackagePath::detected();
    if (m_ui)
        m_ui->package->setText(m_package);
}

void PackageWindow::appendToPortList(const QString &text)
{
    // Buffered until build puts it into the view.
    if (!m_ui) {
        m_portList += text;
        return;
    }
    if (text.isEmpty())
        return;
    QPlainTextEdit *view = m_ui->serialPortView;
    // The cursor is moved to the end first so the text is appended even if the user clicked
    // elsewhere in the view.
    view->moveCursor(QTextCursor::End);
    view->insertPlainText(text);
}

void PackageWindow::showPortList()
{
    // show builds the window first, so appendToPortList writes straight into the view.
    show();
    QStringList names;
    QStringList paths;
    const int count = findPorts(m_registry, &names, &paths, maxPorts);
    for (int i = 0; i < count; ++i)
        appendToPortList(names.at(i) + QLatin1Char('\n'));
    // Then what is behind each port.
    for (int i = 0; i < count; ++i) {
        // The path at the same index as the name belongs to that port; the descriptions follow all
        // the names, in the same order.
        const SerialPort port{names.at(i), paths.at(i)};
        appendToPortList(describePort(port, m_details.details(port.path)) + QLatin1Char('\n'));
    }
}

void PackageWindow::listChange(const PortChange &change)
{
    // Each name is framed by two dashed lines, as "Added : ttyUSB0" between two "--------------"
    // lines.
    const auto block = [this](const QString &kind, const QString &name) {
        appendToPortList(QStringLiteral("--------------\n") + kind + name
                         + QStringLiteral("\n--------------\n"));
    };
    // All added ports are listed before any removed ones.
    for (const QString &name : change.added)
        block(QStringLiteral("Added : "), name);
    for (const QString &name : change.removed)
        block(QStringLiteral("Removed : "), name);
}
