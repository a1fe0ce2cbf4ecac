/*
 * Stands in for the dialogs with queues of answers that tests push before the code asks, and logs
 * of every question that tests read afterwards. Each question pops the front answer of its own
 * queue. An empty queue gives the cancelling answer: false for a confirm, Cancel for asking to
 * save, and no path for either file chooser. Every member works under one mutex, so the code under
 * test may ask from another thread.
 */
#pragma once

#include "platform/dialogs.h"

#include <QList>
#include <QPair>
#include <QStringList>

#include <deque>
#include <mutex>

// Dialogs answered from a script: the test queues the answers and reads back what was asked.
// An unscripted question is answered as a cancel.
class ScriptedDialogs : public Dialogs
{
public:
    struct Alert
    {
        QString message;
        QString informative;
        QString details;
    };

    void alert(const QString &message, const QString &informative) override
    {
        std::lock_guard lock(m_mutex);
        // A plain alert is stored with empty details, so both kinds of alert share one list.
        m_alerts.append({message, informative, QString()});
    }
    void alertWithDetails(const QString &message,
                          const QString &informative,
                          const QString &details) override
    {
        std::lock_guard lock(m_mutex);
        m_alerts.append({message, informative, details});
    }
    bool confirm(const QString &message, const QString &informative, const QString &accept) override
    {
        std::lock_guard lock(m_mutex);
        // Logged before the answer is chosen, so an unscripted confirm still shows in
        // confirmations().
        m_confirmations.append({message, informative, accept});
        if (m_confirmAnswers.empty())
            return false;
        const bool answer = m_confirmAnswers.front();
        m_confirmAnswers.pop_front();
        return answer;
    }
    CloseAnswer askToSave(const QString &message) override
    {
        std::lock_guard lock(m_mutex);
        m_questions.append(message);
        if (m_closeAnswers.empty())
            return CloseAnswer::Cancel;
        const CloseAnswer answer = m_closeAnswers.front();
        m_closeAnswers.pop_front();
        return answer;
    }
    std::optional<QString> chooseOpenPath(const OpenOptions &options) override
    {
        std::lock_guard lock(m_mutex);
        m_openOptions.append(options);
        return next(m_openAnswers);
    }
    std::optional<QString> chooseSavePath(const QString &title,
                                          const QString &extension,
                                          const QString &proposedName) override
    {
        std::lock_guard lock(m_mutex);
        // Stored as a three-string list in the order title, extension, proposed name.
        m_savePanels.append({title, extension, proposedName});
        return next(m_saveAnswers);
    }

    void answerClose(CloseAnswer answer)
    {
        std::lock_guard lock(m_mutex);
        m_closeAnswers.push_back(answer);
    }
    void answerConfirm(bool answer)
    {
        std::lock_guard lock(m_mutex);
        m_confirmAnswers.push_back(answer);
    }
    // Each warning asked to confirm: message, informative text and the accepting button's title.
    QList<Alert> confirmations() const
    {
        std::lock_guard lock(m_mutex);
        return m_confirmations;
    }
    // Queue order is answer order: answerOpen(a) then answerOpen(b) gives a to the first
    // chooseOpenPath and b to the second.
    void answerOpen(std::optional<QString> path)
    {
        std::lock_guard lock(m_mutex);
        m_openAnswers.push_back(std::move(path));
    }
    void answerSave(std::optional<QString> path)
    {
        std::lock_guard lock(m_mutex);
        m_saveAnswers.push_back(std::move(path));
    }

    QList<Alert> alerts() const
    {
        std::lock_guard lock(m_mutex);
        return m_alerts;
    }
    QStringList questions() const
    {
        std::lock_guard lock(m_mutex);
        return m_questions;
    }
    QList<OpenOptions> openOptions() const
    {
        std::lock_guard lock(m_mutex);
        return m_openOptions;
    }
    QList<QStringList> savePanels() const
    {
        std::lock_guard lock(m_mutex);
        return m_savePanels;
    }
    // Clears only the logs; queued answers stay, so answers scripted for a later step survive a
    // reset between steps.
    void reset()
    {
        std::lock_guard lock(m_mutex);
        m_alerts.clear();
        m_confirmations.clear();
        m_questions.clear();
        m_openOptions.clear();
        m_savePanels.clear();
    }

private:
    // Takes one answer off the queue: a queued nullopt is used up like a path, so
    // answerSave(std::nullopt) scripts exactly one cancel, while an empty queue gives nullopt and
    // pops nothing.
    static std::optional<QString> next(std::deque<std::optional<QString>> &answers)
    {
        if (answers.empty() || !answers.front()) {
            if (!answers.empty())
                answers.pop_front();
            return std::nullopt;
        }
        // Built from the QString itself: copying the optional trips a false GCC 12 warning.
        QString path = *answers.front();
        answers.pop_front();
        return path;
    }

    mutable std::mutex m_mutex;
    QList<Alert> m_alerts;
    QList<Alert> m_confirmations;
    std::deque<bool> m_confirmAnswers;
    QStringList m_questions;
    QList<OpenOptions> m_openOptions;
    QList<QStringList> m_savePanels;
    std::deque<CloseAnswer> m_closeAnswers;
    std::deque<std::optional<QString>> m_openAnswers;
    std::deque<std::optional<QString>> m_saveAnswers;
};
