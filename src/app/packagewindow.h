#pragma once

#include "serial/portmonitor.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class PortDetailsSource;
class PortRegistry;
class QMainWindow;
class QMenuBar;

namespace Ui {
class MainWindow;
}

// The small "Flashkit" window: the development package whose avrdude new sessions run, the
// extra-port patterns, and the port list with what came and went. The window is built when it is
// first shown or asked for; until then this object keeps what it would show.
class PackageWindow : public QObject
{
    Q_OBJECT
public:
    // Everything given outlives this object; the monitor is told when the patterns change.
    // installMenus gives the window's menu bar its menus when the window is built.
    PackageWindow(PortRegistry &registry,
                  PortDetailsSource &details,
                  PortMonitor &monitor,
                  std::function<void(QMenuBar *)> installMenus,
                  QObject *parent = nullptr);
    ~PackageWindow() override;

    // These build the window.
    QMainWindow *window();
    Ui::MainWindow *ui();
    void show();
    // Shows the window with the ports there are now and what is behind each.
    void showPortList();

    // The package field's text.
    QString package() const;
    void useDetectedPackage();
    // One block per port that came or went.
    void listChange(const PortChange &change);
    // Under the patterns: those not used for costing more than a pattern may; hidden when none.
    void showRefusedPatterns(const QStringList &patterns);

private:
    void build();
    void appendToPortList(const QString &text);

    PortRegistry &m_registry;
    PortDetailsSource &m_details;
    PortMonitor &m_monitor;
    std::function<void(QMenuBar *)> m_installMenus;
    std::unique_ptr<QMainWindow> m_window;
    std::unique_ptr<Ui::MainWindow> m_ui;
    // Until the window is built: the package field's text, the port list's text, the refused
    // patterns.
    QString m_package;
    QString m_portList;
    QStringList m_refusedPatterns;
};
