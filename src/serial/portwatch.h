#pragma once

#include <QObject>
#include <QStringList>

// A source of "the serial ports may have changed" hints (device events, folder changes). It says
// nothing about which ports: the monitor enumerates and compares.
class PortWatch : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    virtual void start() = 0;
    virtual void stop() = 0;
    // The extra-port patterns may have changed: watch what they name now.
    virtual void reloadPatterns() {}

signals:
    void triggered();
    // The extra-port patterns not used, for costing more than a pattern may, changed.
    void patternsRefused(const QStringList &patterns);
};
