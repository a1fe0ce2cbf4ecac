#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

// Guards a call that must never wait on a FIFO. Should the call still be waiting in open() after
// a generous ceiling, both ends of the FIFO are opened from here, which lets the open return: the
// test then fails on rescued() instead of hanging. Once the call is back, done() stands the guard
// down.
class FifoRescue
{
public:
    explicit FifoRescue(const QString &fifo,
                        std::chrono::seconds ceiling = std::chrono::seconds(30))
        : m_fifo(QFile::encodeName(fifo))
        , m_thread([this, ceiling] {
            std::unique_lock lock(m_mutex);
            if (m_changed.wait_for(lock, ceiling, [this] { return m_done; }))
                return;
            // Opening for reading and writing at once never waits on Linux.
            m_fd = ::open(m_fifo.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            m_rescued = true;
        })
    {}
    ~FifoRescue()
    {
        done();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FifoRescue(const FifoRescue &) = delete;
    FifoRescue &operator=(const FifoRescue &) = delete;

    // The guarded call came back: no rescue is needed any more (waits for the guard to stop).
    void done()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    // Whether the call had to be let out of a FIFO's open (only meaningful after done()).
    bool rescued() const { return m_rescued; }

private:
    QByteArray m_fifo;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    bool m_rescued = false;
    int m_fd = -1;
    std::thread m_thread;
};
