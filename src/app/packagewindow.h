#pragma once

#include "serial/portmonitor.h"

#include <QObject>
#include <QString>

#include <memory>

class PortDetailsSource;
class PortRegistry;
class QMainWindow;
class QMenuBar;

namespace Ui {
class MainWindow;
}

// The small "Flashkit" window: the development package whose avrdude new sessions run, the
// extra-port patterns, and the port list with what came and went.
class PackageWindow : public QObject
{
    Q_OBJECT
public:
    // Everything given outlives this object; the monitor is told when the patterns change.
    PackageWindow(PortRegistry &registry,
                  PortDetailsSource &details,
                  PortMonitor &monitor,
                  QObject *parent = nullptr);
    ~PackageWindow() override;

    QMainWindow *window() const { return m_window.get(); }
    Ui::MainWindow *ui() const { return m_ui.get(); }
    QMenuBar *menuBar() const;

    void show();
    // The package field's text.
    QString package() const;
    void useDetectedPackage();
    // Shows the window with the ports there are now and what is behind each.
    void showPortList();
    // One block per port that came or went.
    void listChange(const PortChange &change);
    // Under the patterns: those not used for costing more than a pattern may; hidden when none.
    void showRefusedPatterns(const QStringList &patterns);

private:
    PortRegistry &m_registry;
    PortDetailsSource &m_details;
    PortMonitor &m_monitor;
    std::unique_ptr<QMainWindow> m_window;
    std::unique_ptr<Ui::MainWindow> m_ui;
};
