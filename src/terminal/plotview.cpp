/*
 * Connects a terminal's received bytes to a plot. Each chunk goes through the parser, whose
 * complete lines go into the model unless the plot is paused, and a dirty flag records that
 * something changed. A timer redraws at most every refreshIntervalMs, and only while the view is
 * visible. It asks the model for a frame sized to the chart's width and hands it to the chart. The
 * tool bar actions and the length and unit controls change pause, frozen scale, window and clear;
 * each one sets the flag and refreshes. The exports write the model's CSV, or a grab of the chart,
 * through QSaveFile.
 */
#include "plotview.h"

#include "platform/dialogs.h"
#include "terminal/plotchart.h"
#include "terminal/terminal.h"

#include <QAction>
#include <QBuffer>
#include <QComboBox>
#include <QLabel>
#include <QLocale>
#include <QPixmap>
#include <QSaveFile>
#include <QSpinBox>
#include <QToolBar>
#include <QVBoxLayout>

PlotView::PlotView(Terminal *terminal, Dialogs *dialogs, QWidget *parent)
    : QWidget(parent)
    , m_dialogs(dialogs)
    , m_toolBar(new QToolBar(this))
    , m_length(new QSpinBox(this))
    , m_unit(new QComboBox(this))
    , m_status(new QLabel(this))
{
    setObjectName(QStringLiteral("plotView"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(m_toolBar);

    m_pause = m_toolBar->addAction(tr("Pause"));
    m_pause->setCheckable(true);
    m_pause->setToolTip(tr("Keep what is shown; lines received meanwhile are not plotted"));
    connect(m_pause, &QAction::toggled, this, &PlotView::setPaused);
    m_freeze = m_toolBar->addAction(tr("Freeze Scale"));
    m_freeze->setCheckable(true);
    m_freeze->setToolTip(tr("Keep the value axis where it is instead of following the values"));
    connect(m_freeze, &QAction::toggled, this, &PlotView::setScaleFrozen);

    m_toolBar->addSeparator();
    m_toolBar->addWidget(new QLabel(tr("Last "), this));
    m_length->setRange(1, PlotModel::maxWindowLength);
    m_length->setValue(m_model.window().length);
    m_length->setToolTip(tr("How much is shown and kept"));
    m_toolBar->addWidget(m_length);
    m_unit->addItem(tr("seconds"));
    m_unit->addItem(tr("points"));
    m_toolBar->addWidget(m_unit);
    connect(m_length, &QSpinBox::valueChanged, this, &PlotView::windowEdited);
    connect(m_unit, &QComboBox::currentIndexChanged, this, &PlotView::windowEdited);

    m_toolBar->addSeparator();
    m_clear = m_toolBar->addAction(tr("Clear"));
    m_clear->setToolTip(tr("Remove every line plotted"));
    connect(m_clear, &QAction::triggered, this, &PlotView::clear);
    m_exportCsv = m_toolBar->addAction(tr("Export CSV…"));
    m_exportCsv->setToolTip(tr("Save the lines shown as comma-separated values"));
    connect(m_exportCsv, &QAction::triggered, this, &PlotView::exportCsv);
    m_exportPng = m_toolBar->addAction(tr("Export PNG…"));
    m_exportPng->setToolTip(tr("Save the plot as shown as a picture"));
    connect(m_exportPng, &QAction::triggered, this, &PlotView::exportPng);

    QString error;
    // When create returns null, error holds the reason and a label takes the chart's place to say
    // so. m_chart then stays null, and refresh and picture both check for that before using it.
    m_chart = PlotChartLibrary::create(this, &error);
    if (m_chart) {
        layout->addWidget(m_chart, 1);
    } else {
        auto *missing = new QLabel(tr("The plot cannot be drawn: its chart library (Qt Charts, "
                                      "Debian package libqt6charts6) would not load.\n%1")
                                           .arg(error),
                                   this);
        missing->setObjectName(QStringLiteral("plotUnavailable"));
        missing->setWordWrap(true);
        missing->setAlignment(Qt::AlignCenter);
        layout->addWidget(missing, 1);
    }
    m_status->setObjectName(QStringLiteral("plotStatus"));
    layout->addWidget(m_status);

    m_refresh.setInterval(refreshIntervalMs);
    // Nothing is drawn while the plot is not on screen (its window closed).
    connect(&m_refresh, &QTimer::timeout, this, [this] {
        if (isVisible())
            refresh();
    });
    // The timer runs for the view's whole life. When nothing has changed, refresh returns at once,
    // so an idle tick costs only a flag test.
    m_refresh.start();
    // Connected only while the plot exists: it ends with this object.
    connect(terminal, &Terminal::bytesReceived, this, &PlotView::received);
    refresh();
}

PlotView::~PlotView()
{
    // The menu tells of its index going as its items are destroyed, after this object's members:
    // no window change may come out of a view being destroyed.
    disconnect(m_unit, nullptr, this, nullptr);
    disconnect(m_length, nullptr, this, nullptr);
}

void PlotView::received(QByteArrayView bytes, qint64 readTime)
{
    // The handler runs once for each line in bytes that ends and holds a number, and every line of
    // one chunk gets the same read time. The parser is fed even while paused, so its skipped count
    // keeps rising and a line begun during the pause is whole when it ends; only the model is left
    // alone.
    m_parser.add(bytes, [this, readTime](const QList<PlotValue> &values) {
        if (m_paused)
            return;
        m_model.addLine(readTime, values);
        m_dirty = true;
    });
    if (!m_paused)
        m_dirty = true; // the counts
}

// Clears m_dirty before drawing, so each change is drawn once by whichever comes first: the timer
// or a direct call.
void PlotView::refresh()
{
    if (!m_dirty)
        return;
    m_dirty = false;
    updateStatus();
    // Without a chart, only the status line changes. With one, the frame asks for at least 100
    // columns, so a chart not yet laid out (width 0) still gets up to about 200 points a series.
    if (!m_chart)
        return;
    // One point per pixel column at most (twice: its lowest and highest value).
    const PlotFrame frame = m_model.frame(std::max(m_chart->width(), 100), m_frozen);
    // The drawn axis, margin included, is kept so that freezing the scale can pin exactly this
    // range.
    m_shownValues = {frame.yMin, frame.yMax};
    m_chart->showFrame(frame);
}

void PlotView::updateStatus()
{
    // The default QLocale formats the counts, so 12345 lines show with that locale's digit
    // grouping.
    const QLocale locale;
    QString text = tr("%1 lines shown").arg(locale.toString(qlonglong(m_model.rows().size())));
    if (m_parser.skippedLines() > 0)
        text += tr("; %1 lines without a number skipped")
                        .arg(locale.toString(m_parser.skippedLines()));
    // Only the fact that values were dropped is reported; the model's count is used as a flag, not
    // shown.
    if (m_model.droppedValues() > 0)
        text += tr("; values beyond %1 series left out").arg(PlotModel::maxSeries);
    if (m_paused)
        text += tr(" (paused)");
    m_status->setText(text);
}

// Puts a window given by the caller into the controls. Without the blockers, each of the two
// control changes would run windowEdited: the model would be set once with the new length and the
// old unit, and windowChanged would be emitted back to the caller.
void PlotView::setWindow(const PlotModel::Window &window)
{
    const QSignalBlocker lengthBlocker(m_length);
    const QSignalBlocker unitBlocker(m_unit);
    m_length->setValue(window.length);
    m_unit->setCurrentIndex(window.unit == PlotModel::Unit::Seconds ? 0 : 1);
    m_model.setWindow(window);
    m_dirty = true;
    refresh();
}

void PlotView::windowEdited()
{
    // The combo box reports index -1 while it has no current item; no window is built from that.
    if (m_unit->currentIndex() < 0)
        return;
    // Index 0 is seconds and 1 is points, the order the items were added in the constructor and
    // the mapping setWindow uses.
    const PlotModel::Window window{m_length->value(),
                                   m_unit->currentIndex() == 0 ? PlotModel::Unit::Seconds
                                                               : PlotModel::Unit::Points};
    m_model.setWindow(window);
    m_dirty = true;
    refresh();
    emit windowChanged(window);
}

void PlotView::setPaused(bool paused)
{
    // Returning on no change also ends the round trip when setChecked below toggles the action and
    // its signal calls back here.
    if (paused == m_paused)
        return;
    // What is shown when the pause begins is everything received until then.
    if (paused)
        refresh();
    // Set after the refresh above, so that refresh can still draw the lines received so far. Set
    // before the status, so the text gains " (paused)".
    m_paused = paused;
    if (m_pause->isChecked() != paused)
        m_pause->setChecked(paused);
    m_dirty = true;
    // On resume the chart is drawn at once. On pause only the status changes, because the refresh
    // just made already drew everything the model holds.
    if (!paused)
        refresh();
    else
        updateStatus();
}

void PlotView::setScaleFrozen(bool frozen)
{
    if (frozen == scaleFrozen())
        return;
    // Draws pending lines first, so the frozen range is the axis on screen now, not the one from
    // the previous tick.
    refresh();
    if (frozen)
        m_frozen = m_shownValues;
    else
        m_frozen.reset();
    // setChecked re-enters through toggled, where the scaleFrozen check returns at once.
    if (m_freeze->isChecked() != frozen)
        m_freeze->setChecked(frozen);
    m_dirty = true;
    refresh();
}

void PlotView::clear()
{
    // Resetting the parser as well drops a line half received, so its tail is not read as a line
    // of its own after the clear. Its counts also restart along with the model.
    m_model.clear();
    m_parser.reset();
    m_parser.resetCounts();
    m_dirty = true;
    refresh();
}

namespace {

// QSaveFile writes to a temporary file and replaces path only on commit. A failed open, a short
// write or a failed commit leaves any existing file as it was, and the device's error string is
// passed back when error is given.
bool writeFile(const QString &path, const QByteArray &bytes, QString *error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

// An empty result means encoding failed. Callers can read empty as failure because a saved PNG
// always has a signature and header.
QByteArray pngOf(const QPixmap &picture)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!picture.save(&buffer, "PNG"))
        return {};
    return bytes;
}

} // namespace

bool PlotView::writeCsv(const QString &path, QString *error) const
{
    return writeFile(path, m_model.csv(), error);
}

// Refreshes first so the grab includes lines not yet drawn. Without a chart, the whole view, with
// its explanatory label, is grabbed instead.
QPixmap PlotView::picture()
{
    refresh();
    return m_chart ? m_chart->grab() : grab();
}

bool PlotView::writePng(const QString &path, QString *error)
{
    const QByteArray png = pngOf(picture());
    if (png.isEmpty()) {
        if (error)
            *error = tr("The picture could not be made.");
        return false;
    }
    return writeFile(path, png, error);
}

void PlotView::exportCsv()
{
    // With no dialogs there is no way to ask for a path; writeCsv and writePng take a path
    // directly instead.
    if (!m_dialogs)
        return;
    // What is shown now: lines that arrive while the user picks a file are not in it.
    refresh();
    const QByteArray csv = m_model.csv();
    const std::optional<QString> path = m_dialogs->chooseSavePath(tr("Export Plot As CSV"),
                                                                  QStringLiteral("csv"),
                                                                  QStringLiteral("plot.csv"));
    if (!path)
        return;
    QString error;
    if (!writeFile(*path, csv, &error))
        m_dialogs->alert(tr("Cannot export the plot to %1.").arg(*path), error);
}

void PlotView::exportPng()
{
    if (!m_dialogs)
        return;
    // The picture is taken before asking for a path, so it shows the plot as it was when the
    // export began.
    const QByteArray png = pngOf(picture());
    const std::optional<QString> path = m_dialogs->chooseSavePath(tr("Export Plot As PNG"),
                                                                  QStringLiteral("png"),
                                                                  QStringLiteral("plot.png"));
    if (!path)
        return;
    QString error;
    // An encoding failure is reported only after a path is chosen, through the same alert as a
    // failed write. The check before writeFile keeps empty bytes from being written.
    if (png.isEmpty())
        error = tr("The picture could not be made.");
    if (png.isEmpty() || !writeFile(*path, png, &error))
        m_dialogs->alert(tr("Cannot export the plot to %1.").arg(*path), error);
}
