#pragma once

#include "serial/udevhandle.h"

#include <QObject>
#include <QString>

#include <memory>

class QSocketNotifier;

// Tells when a USB device is plugged in or pulled out, from udev's events for whole USB devices
// (not their interfaces), or the kernel's own where no udev daemon runs. It listens only once
// start() is called, so a caller that never asks which USB programmers are plugged in costs
// nothing. It says nothing about which device: UsbDevices::list() tells.
class UsbDeviceWatch : public QObject
{
    Q_OBJECT

public:
    enum class Source { None, UdevDaemon, Kernel };

    struct Options
    {
        // Present while a udev daemon runs; without one, udev-source events never arrive.
        QString udevControl = QStringLiteral("/run/udev/control");
        // False opens no netlink source, as where they are refused.
        bool netlink = true;
    };

    explicit UsbDeviceWatch(QObject *parent = nullptr);
    explicit UsbDeviceWatch(Options options, QObject *parent = nullptr);
    ~UsbDeviceWatch() override;

    // Starts listening; false when no source of events could be opened (then changed() never
    // comes, and a caller may look again on its own). Started already, keeps its source.
    bool start();
    void stop();

    Source source() const { return m_source; }

signals:
    // A USB device came or went; a burst of them read at once gives one signal.
    void changed();

private:
    bool startNetlink(const char *source);
    void readEvents();

    Options m_options;
    Source m_source = Source::None;
    Udev::Context m_udev;
    Udev::Monitor m_monitor;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
