#pragma once

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

// Writes numbered lines (with a little UTF-8) into a pseudo-terminal's master as fast as the line
// takes them, from a thread of its own, until stopped.
class PtyStreamer
{
public:
    explicit PtyStreamer(int master)
        : m_thread([this, master] {
            ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
            for (int i = 0; !m_stop; ++i) {
                const QByteArray line = "line " + QByteArray::number(i) + " \xc3\xa4\xc3\xb6\r\n";
                if (::write(master, line.constData(), line.size()) < 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        })
    {}
    ~PtyStreamer() { stop(); }
    PtyStreamer(const PtyStreamer &) = delete;
    PtyStreamer &operator=(const PtyStreamer &) = delete;
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
};
