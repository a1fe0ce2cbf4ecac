#pragma once

#include <QByteArrayView>

// Where a serial line's reader reports to. Both calls come from the reader thread.
class SerialLineClient
{
public:
    virtual ~SerialLineClient() = default;
    // 1 to 1024 received bytes, in the order read. The reader reads nothing more until this has
    // returned, so at most one chunk is in transit; a widgets client hands it to the main thread
    // and waits there.
    virtual void received(QByteArrayView bytes) = 0;
    // The device ended the input (hang-up, error, end of file: an unplugged adapter). The reader
    // has closed the input and ends; nothing was delivered for the read that found the end.
    virtual void inputEnded() = 0;
};
