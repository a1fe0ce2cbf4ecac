#pragma once

#include "tool/imagecheck.h"
#include "tool/toolcatalogue.h"

#include <QString>

// How an image sits in a part's memory: the bytes it writes, the share of the space a program may
// use (the whole memory, less a bootloader's area at the top of flash), and whether it fits. The
// image bars and the checks before a run both measure with this, so they always agree.
namespace ImageFit {

enum class Memory { Flash, Eeprom };

enum class State {
    Unknown,        // the image's size or the memory's is not known: reason says why
    Fits,           // below the bootloader's area, or the whole memory without one
    IntoBootloader, // within the memory, but into the area the bootloader holds
    TooLarge,       // past the end of the memory
};

struct Fit
{
    Memory memory = Memory::Flash;
    State state = State::Unknown;
    QString reason;            // why the state is unknown; empty otherwise
    bool imageProblem = false; // the image itself cannot be used (reason says why)
    qint64 bytes = -1;         // the bytes the image writes; -1 when not known
    qint64 end = -1;           // one past the highest address it writes; -1 when not known
    qint64 memorySize = -1;    // the part's flash or EEPROM; -1 when not known
    qint64 reserved = 0;       // the bytes at the top of flash that the bootloader holds
    QString partName;          // as avrdude describes the part ("ATmega328P"); may be empty

    // The bytes a program may use: the memory less the bootloader's area; -1 when not known.
    qint64 space() const { return memorySize < 0 ? -1 : memorySize - reserved; }
    // The bytes written as a share of that space, in whole per cent rounded down (so 100 only
    // when it is full); -1 when either is not known.
    int percent() const;
    bool known() const { return state != State::Unknown; }
};

// The image as the image check found it, against the part's memory (part null: not known) with
// reserved bytes at its top for a bootloader (ignored unless smaller than the memory).
Fit measure(const ImageCheck::Result &image,
            Memory memory,
            const ToolCatalogue::Part *part,
            qint64 reserved);

// "1,234": the figures in the texts below, the same whatever the desktop's language.
QString number(qint64 value);
// "Image uses 12,346 bytes (38 %) of 32,256 bytes of program space", the EEPROM's alike; only the
// bytes when the memory's size is not known; empty when the image's size is not known.
QString usageLine(const Fit &fit);
// Everything known about the fit, a sentence a line, for a tooltip.
QString description(const Fit &fit);

} // namespace ImageFit
