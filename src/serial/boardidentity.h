#pragma once

#include "serial/portdetails.h"

#include <QList>
#include <QString>

// The identity a session keeps for the board on its port, so that it finds the board again under
// another name: "usb-serial:<serial>" where the device has a serial number, else
// "usb:<vendor>:<product>@<where it is plugged in>"; a second port of one device adds
// "/<interface>". Empty for a port without USB identity (pseudo-terminals, on-board UARTs).
QString boardIdentity(const PortDetails &details);

// A listed port with its details.
struct DetailedPort
{
    SerialPort port;
    PortDetails details;
};

// The ports with their details, in the same order.
QList<DetailedPort> withDetails(const QList<SerialPort> &ports, PortDetailsSource &source);

// Which listed port a session selects for its remembered title and identity.
struct PortChoice
{
    enum class Reason {
        None,      // neither the title nor the board is listed: nothing is selected
        Title,     // the remembered title is listed
        Identity,  // the title is gone, the board is listed under another name
        Ambiguous, // the title is gone and several ports carry the board's identity
    };

    Reason reason = Reason::None;
    // Index into the ports; -1 unless Title or Identity.
    int index = -1;
    // The title to select and remember from now on (the port's name); empty when none.
    QString title;

    // Identity only: "ttyACM0 is now ttyACM1" for the status line.
    QString renamedText(const QString &rememberedTitle) const;
    bool operator==(const PortChoice &) const = default;
};

// A title that is listed always wins (the first port of that name, as selecting by title does);
// else the one port with the remembered identity; else nothing. An empty identity matches nothing.
PortChoice choosePort(const QString &rememberedTitle,
                      const QString &rememberedIdentity,
                      const QList<DetailedPort> &ports);
