#include "runfeedbackview.h"

#include "platform/constants.h"
#include "session/eventlooppause.h"

#include <QColor>
#include <QComboBox>
#include <QFont>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionProgressBar>

#include <algorithm>

namespace {

const QString separator = QStringLiteral(" \u00b7 ");

QString choiceOf(const QComboBox *menu)
{
    return menu && menu->currentIndex() >= 0 ? menu->currentText() : QString();
}

// Colours a label's text (an invalid colour: back to the window's own) and sets its weight, in its
// palette and font, touching either only when it changes: each change makes the label lay out its
// text again. A style sheet would do the same, but it gives the label a style engine of its own,
// parsed and polished in every window that opens with a warning.
void showInColor(QLabel *label, const QColor &color, bool bold)
{
    if (!color.isValid()) {
        if (label->testAttribute(Qt::WA_SetPalette))
            label->setPalette(QPalette());
        if (label->testAttribute(Qt::WA_SetFont))
            label->setFont(QFont());
        return;
    }
    if (label->palette().color(QPalette::WindowText) != color
        || !label->testAttribute(Qt::WA_SetPalette)) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, color);
        label->setPalette(palette);
    }
    if (label->font().bold() != bold) {
        QFont font = label->font();
        font.setBold(bold);
        label->setFont(font);
    }
}

// Lets a key through to the window's shortcut instead of the field that would edit with it.
class ShortcutKeeper : public QObject
{
public:
    ShortcutKeeper(const QKeySequence &key, QObject *parent)
        : QObject(parent)
        , m_key(key)
    {}

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() != QEvent::ShortcutOverride)
            return false;
        const auto *key = static_cast<QKeyEvent *>(event);
        // Not accepted and not passed on: the shortcut map takes the key.
        return QKeySequence(key->keyCombination()) == m_key;
    }

private:
    QKeySequence m_key;
};

} // namespace

void RunFeedbackView::keepShortcut(QWidget *root, const QKeySequence &key)
{
    auto *keeper = new ShortcutKeeper(key, root);
    for (QLineEdit *field : root->findChildren<QLineEdit *>())
        field->installEventFilter(keeper);
}

RunFeedbackView::RunFeedbackView(Widgets widgets,
                                 std::chrono::milliseconds stallInterval,
                                 QObject *parent)
    : QObject(parent)
    , m_widgets(widgets)
    , m_stallWatch(stallInterval)
    , m_stallSeconds(int((stallInterval.count() + 999) / 1000))
    , m_pause(new EventLoopPause(this))
{
    if (m_widgets.progress) {
        m_widgets.progress->hide();
        m_widgets.progress->setRange(0, 100);
        m_widgets.progress->setValue(0);
    }
    if (m_widgets.cancelSearch) {
        m_widgets.cancelSearch->hide();
        connect(m_widgets.cancelSearch,
                &QPushButton::clicked,
                this,
                &RunFeedbackView::cancelPortWait);
    }
    if (m_widgets.status) {
        m_widgets.status->setText(QString());
        // The line never widens the window: a verdict stays on one line and is cut at the
        // window's edge (its whole text is the tooltip); a notice wraps within the width there is.
        QSizePolicy policy = m_widgets.status->sizePolicy();
        policy.setHorizontalPolicy(QSizePolicy::Ignored);
        m_widgets.status->setSizePolicy(policy);
    }

    connect(&m_stallWatch, &StallWatch::stalled, this, [this] {
        m_stallShown = true;
        showStatus(QStringLiteral("avrdude has printed nothing for %1 s: the board or the adapter "
                                  "may have stopped answering. Press Abort (Esc) to stop the run.")
                           .arg(m_stallSeconds),
                   Tone::Warning);
    });
    connect(&m_stallWatch, &StallWatch::resumed, this, [this] {
        if (m_stallShown)
            showStatus(QString(), Tone::Plain);
        m_stallShown = false;
    });
    connect(m_pause, &EventLoopPause::searchBegan, this, [this](int secondsLeft) {
        m_waitText = QStringLiteral("Press the board's reset button now; waiting for its "
                                    "bootloader port\u2026 %1 s left");
        waitBegan(secondsLeft);
    });
    connect(m_pause, &EventLoopPause::secondsLeftChanged, this, &RunFeedbackView::showWait);
    connect(m_pause, &EventLoopPause::searchFinished, this, &RunFeedbackView::waitEnded);
}

RunFeedbackView::~RunFeedbackView() = default;

QColor RunFeedbackView::colorOf(Tone tone)
{
    switch (tone) {
    case Tone::Success:
        return QColor(0x1a, 0x7f, 0x37);
    case Tone::Failure:
        return QColor(0xb0, 0x00, 0x20);
    case Tone::Aborted:
    case Tone::Warning:
        return QColor(0x9a, 0x58, 0x00);
    case Tone::Plain:
        break;
    }
    return QColor(Qt::black);
}

void RunFeedbackView::showStatus(const QString &text, Tone tone, Lines lines)
{
    m_tone = tone;
    m_lines = lines;
    if (!m_widgets.status)
        return;
    m_widgets.status->setWordWrap(lines == Lines::Wrap);
    m_widgets.status->setText(text);
    m_widgets.status->setToolTip(text);
    showInColor(m_widgets.status,
                tone == Tone::Plain ? QColor() : colorOf(tone),
                tone != Tone::Plain && tone != Tone::Warning);
}

// --- runs ----------------------------------------------------------------------------------

void RunFeedbackView::watch(std::shared_future<RunResult> run, const QString &fuseMemory)
{
    Run entry;
    entry.future = std::move(run);
    entry.fuseMemory = fuseMemory;
    m_runs.push_back(std::move(entry));
    showProgress();
}

RunFeedbackView::Run *RunFeedbackView::running()
{
    for (Run &run : m_runs)
        if (run.state == Run::State::Running)
            return &run;
    return nullptr;
}

void RunFeedbackView::abortPressed()
{
    if (Run *run = running())
        run->aborted = true;
}

void RunFeedbackView::runStarted()
{
    for (Run &run : m_runs) {
        if (run.state == Run::State::Queued) {
            run.state = Run::State::Running;
            break;
        }
    }
    m_parser.reset();
    m_explainer.reset();
    m_clock.start();
    m_stallWatch.runStarted();
    m_stallShown = false;
    // The last verdict stays until the next run starts; a port-wait notice stays while it lasts.
    if (isWaitingForPort()) {
        m_savedStatus.clear();
        m_savedTone = Tone::Plain;
    } else {
        showStatus(QString(), Tone::Plain);
    }
    showProgress();
}

void RunFeedbackView::errorText(const QString &text)
{
    m_stallWatch.outputArrived();
    m_explainer.feed(text);
    if (m_parser.feed(text))
        showProgress();
}

void RunFeedbackView::runStopped()
{
    m_stallWatch.runEnded();
    if (m_stallShown && !isWaitingForPort())
        showStatus(QString(), Tone::Plain);
    m_stallShown = false;
    if (Run *run = running()) {
        run->state = Run::State::Stopped;
        run->seconds = m_clock.isValid() ? double(m_clock.elapsed()) / 1000.0 : 0.0;
        run->explanation = m_explainer.explanation();
        run->signature = m_explainer.signature();
    }
    showProgress();
}

void RunFeedbackView::runFinished()
{
    // Futures are taken in the order of the requests, so verdicts appear in that order too.
    while (!m_runs.empty()) {
        const Run &front = m_runs.front();
        if (front.state == Run::State::Running
            || front.future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            break;
        const Run done = front;
        m_runs.pop_front();
        finish(done);
    }
    showProgress();
}

void RunFeedbackView::finish(const Run &run)
{
    const RunResult result = run.future.get();
    std::optional<FuseOutcome> fuse;
    if (!run.fuseMemory.isEmpty())
        fuse = FuseOutcome{run.fuseMemory, result.fuseReading.value_or(FuseValueFile::Reading{})};
    // A run whose thread never started has no time of its own.
    RunVerdict verdict = runVerdict(RunEnd::from(result, run.aborted, run.seconds),
                                    run.explanation,
                                    fuse);
    verdict.deviceSignature = run.signature;
    m_lastVerdict = verdict;
    Tone tone = Tone::Failure;
    if (verdict.succeeded())
        tone = Tone::Success;
    else if (verdict.kind == RunVerdict::Kind::Aborted)
        tone = Tone::Aborted;
    else if (verdict.kind == RunVerdict::Kind::NothingWritten)
        tone = Tone::Warning;
    if (isWaitingForPort()) {
        m_savedStatus = verdict.text;
        m_savedTone = tone;
        m_savedLines = Lines::One;
    } else {
        showStatus(verdict.text, tone, Lines::One);
    }
    emit verdictReady(verdict);
}

void RunFeedbackView::showProgress()
{
    QProgressBar *bar = m_widgets.progress;
    if (!bar)
        return;
    int queued = 0;
    for (const Run &run : m_runs)
        queued += run.state == Run::State::Queued ? 1 : 0;
    const bool active = running() != nullptr;
    if (!active && queued == 0) {
        bar->hide();
        // The next run's bar starts from its own words.
        bar->setMinimumWidth(0);
        return;
    }

    QString text;
    int percent = -1;
    if (active) {
        const RunProgress &progress = m_parser.progress();
        text = progress.label();
        if (text.isEmpty())
            text = QStringLiteral("Starting avrdude");
        percent = progress.percent;
        if (queued > 0)
            text += QStringLiteral(" (%1 more waiting)").arg(queued);
    } else {
        text = queued == 1 ? QStringLiteral("Waiting (1 run queued)")
                           : QStringLiteral("Waiting (%1 runs queued)").arg(queued);
    }
    if (percent >= 0)
        text += QStringLiteral(": %p%");
    // The words first, so that whoever follows the value sees them with it. Before avrdude draws
    // a bar: an empty bar with the words, not a moving one.
    bar->setFormat(text);
    bar->setTextVisible(true);
    bar->setValue(std::max(percent, 0));
    fitBarToText(bar, text);
    bar->show();
}

void RunFeedbackView::fitBarToText(QProgressBar *bar, const QString &format)
{
    // The bar's own size hint counts a few digits only; its words need their width, at the widest
    // value. It only grows during a run, so that the row does not jump with each new phase.
    QString widest = format;
    widest.replace(QStringLiteral("%p"), QStringLiteral("100"));
    const QFontMetrics metrics = bar->fontMetrics();
    const int textWidth = metrics.horizontalAdvance(widest)
                          + 4 * metrics.horizontalAdvance(QLatin1Char('0'));
    QStyleOptionProgressBar option;
    option.initFrom(bar);
    option.textVisible = true;
    option.text = widest;
    const int needed = bar->style()
                               ->sizeFromContents(QStyle::CT_ProgressBar,
                                                  &option,
                                                  QSize(textWidth, metrics.height()),
                                                  bar)
                               .width();
    if (needed > bar->minimumWidth())
        bar->setMinimumWidth(needed);
}

// --- the port wait -------------------------------------------------------------------------

bool RunFeedbackView::isWaitingForPort() const
{
    return m_pause->isSearching() || m_ownWait;
}

void RunFeedbackView::cancelPortWait()
{
    if (m_pause->isSearching())
        m_pause->cancel();
    else if (m_ownWait)
        emit portWaitCancelRequested();
}

void RunFeedbackView::beginPortWait(const QString &text, int secondsLeft)
{
    if (isWaitingForPort())
        return;
    m_ownWait = true;
    m_waitText = text;
    waitBegan(secondsLeft);
}

void RunFeedbackView::updatePortWait(int secondsLeft)
{
    if (m_ownWait)
        showWait(secondsLeft);
}

void RunFeedbackView::endPortWait()
{
    if (!m_ownWait)
        return;
    m_ownWait = false;
    waitEnded();
}

void RunFeedbackView::showNotice(const QString &text)
{
    // Under a port wait the notice is what the line says once the wait is over.
    if (isWaitingForPort()) {
        m_savedStatus = text;
        m_savedTone = Tone::Plain;
        m_savedLines = Lines::Wrap;
        return;
    }
    showStatus(text, Tone::Plain);
}

void RunFeedbackView::waitBegan(int secondsLeft)
{
    m_savedStatus = m_widgets.status ? m_widgets.status->text() : QString();
    m_savedTone = m_tone;
    m_savedLines = m_lines;
    if (m_widgets.cancelSearch)
        m_widgets.cancelSearch->show();
    showWait(secondsLeft);
}

void RunFeedbackView::showWait(int secondsLeft)
{
    showStatus(m_waitText.arg(secondsLeft), Tone::Warning);
}

void RunFeedbackView::waitEnded()
{
    if (m_widgets.cancelSearch)
        m_widgets.cancelSearch->hide();
    showStatus(m_savedStatus, m_savedTone, m_savedLines);
    m_savedStatus.clear();
    m_savedTone = Tone::Plain;
    m_savedLines = Lines::Wrap;
}

// --- the summary strip ---------------------------------------------------------------------

void RunFeedbackView::updateSummary(const QComboBox *programmer,
                                    const QComboBox *part,
                                    const QComboBox *port)
{
    QLabel *strip = m_widgets.summary;
    if (!strip)
        return;
    const QString programmerText = choiceOf(programmer);
    const QString partText = choiceOf(part);
    QString portText = choiceOf(port);
    const bool portMissing = portText.isEmpty();
    if (portText == Literals::dynamicPort)
        portText = QStringLiteral("(Dynamic): waits for the bootloader's port");

    QStringList pieces;
    pieces << (programmerText.isEmpty() ? QStringLiteral("no programmer chosen") : programmerText);
    pieces << (partText.isEmpty() ? QStringLiteral("no part chosen") : partText);
    pieces << (portMissing ? QStringLiteral("no port chosen") : portText);
    strip->setText(pieces.join(separator));
    const bool warn = portMissing || programmerText.isEmpty() || partText.isEmpty();
    // In the warning colour but not bold: the strip shows in the first window, often with the
    // board not yet plugged in, and a bold face is one more font every such launch reads and keeps.
    showInColor(strip, warn ? colorOf(Tone::Warning) : QColor(), false);
    strip->setToolTip(warn ? QStringLiteral("Choose the missing item on its tab before a run.")
                           : QStringLiteral("What Upload and the reads will use"));
}
