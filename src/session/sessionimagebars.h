#pragma once

#include "tool/imagefit.h"
#include "tool/runchecks.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <functional>
#include <future>
#include <memory>
#include <optional>

class ImageBar;
class QComboBox;
class QLineEdit;
class QTimer;
class SessionRuns;

namespace Ui {
class SessionWindow;
}

// The bars under the flash and EEPROM image fields that show how each image sits in the chosen
// part. They are measured again when an image, the part, the programmer or its speed changes and
// after every run, on a worker thread (an image can be large, and the part's sizes come from
// avrdude), and only while the fields are on screen: opening a session reads nothing for them,
// and the first measure waits until the window has had time to open and paint.
class SessionImageBars : public QObject
{
    Q_OBJECT
public:
    struct Parts
    {
        QLineEdit *flashField = nullptr;
        QLineEdit *eepromField = nullptr;
        QComboBox *programmerMenu = nullptr;
        QComboBox *partMenu = nullptr;
        QLineEdit *speedField = nullptr;
        std::function<QString()> toolPath;
    };
    // Puts a bar under each field (the fields stay where the layout has them). Everything in
    // parts outlives this object.
    explicit SessionImageBars(Parts parts, QObject *parent = nullptr);
    // On the session window's own controls, measured again after each of runs' runs.
    static std::unique_ptr<SessionImageBars> forWindow(Ui::SessionWindow *ui,
                                                       std::function<QString()> toolPath,
                                                       SessionRuns *runs);
    ~SessionImageBars() override;

    ImageBar *flashBar() const { return m_flashBar; }
    ImageBar *eepromBar() const { return m_eepromBar; }

    // Measure again soon (once the fields are on screen).
    void refresh();

signals:
    // Both bars show a measure of the images and the board as they are now.
    void measured();

private:
    struct Request
    {
        QString flashPath;
        QString eepromPath;
        Board board;
        QString toolPath;
    };
    struct Measures
    {
        std::optional<ImageFit::Fit> flash;
        std::optional<ImageFit::Fit> eeprom;
    };

    bool eventFilter(QObject *watched, QEvent *event) override;
    void measureNow();
    void pollMeasure();
    Request currentRequest() const;
    static Measures measure(const Request &request);

    Parts m_parts;
    ImageBar *m_flashBar = nullptr;
    ImageBar *m_eepromBar = nullptr;
    QTimer *m_settle = nullptr; // edits come in bursts (typing, a run of signals): measure once
    QTimer *m_poll = nullptr;
    std::optional<std::shared_future<Measures>> m_pending;
    bool m_stale = true;             // what the bars show is not the present images' measure
    bool m_changedMeanwhile = false; // a change came while a measure was under way
    bool m_shownOnce = false;
    QDeadlineTimer m_firstMeasureAt{0}; // no measure before (set when the fields are first shown)
};
