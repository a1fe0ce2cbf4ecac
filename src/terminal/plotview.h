#pragma once

#include "terminal/plotmodel.h"
#include "terminal/plotparser.h"

#include <QByteArrayView>
#include <QTimer>
#include <QWidget>

#include <optional>

class Dialogs;
class PlotChart;
class QAction;
class QComboBox;
class QLabel;
class QPixmap;
class QSpinBox;
class QToolBar;
class Terminal;

// A live plot of the numbers a terminal receives: fed by the terminal's received bytes while it
// exists (never a reader of the port of its own), with a legend, a window of the last N seconds
// or lines, a scale that follows the values or is frozen, pause, and export of what is shown as
// CSV or PNG.
class PlotView : public QWidget
{
    Q_OBJECT
public:
    PlotView(Terminal *terminal, Dialogs *dialogs, QWidget *parent = nullptr);
    ~PlotView() override;

    // The chart is drawn at most this often, with every line that came meanwhile.
    static constexpr int refreshIntervalMs = 50;

    void setWindow(const PlotModel::Window &window);
    PlotModel::Window window() const { return m_model.window(); }

    // While paused, what is shown stays as it is and lines received are not plotted.
    void setPaused(bool paused);
    bool paused() const { return m_paused; }
    // A frozen scale keeps the value axis where it is; otherwise it follows the values shown.
    void setScaleFrozen(bool frozen);
    bool scaleFrozen() const { return m_frozen.has_value(); }
    void clear();

    // Asks for a file and writes what is shown into it; an alert when it cannot be written.
    void exportCsv();
    void exportPng();
    bool writeCsv(const QString &path, QString *error) const;
    bool writePng(const QString &path, QString *error);
    // The plot as shown, drawn up to date.
    QPixmap picture();

    const PlotModel &model() const { return m_model; }
    const PlotParser &parser() const { return m_parser; }
    // The drawing; nothing when the chart library would not load (the view then says why).
    PlotChart *chart() const { return m_chart; }
    // Draws what has come at once rather than at the next refresh.
    void refresh();
    // The value axis as last drawn.
    PlotModel::Range shownValues() const { return m_shownValues; }

    QAction *pauseAction() const { return m_pause; }
    QAction *freezeAction() const { return m_freeze; }
    QAction *clearAction() const { return m_clear; }
    QAction *exportCsvAction() const { return m_exportCsv; }
    QAction *exportPngAction() const { return m_exportPng; }
    QSpinBox *windowLength() const { return m_length; }
    QComboBox *windowUnit() const { return m_unit; }
    QLabel *status() const { return m_status; }

signals:
    void windowChanged(const PlotModel::Window &window);

private:
    void received(QByteArrayView bytes, qint64 readTime);
    void windowEdited();
    void updateStatus();

    Dialogs *m_dialogs;
    PlotParser m_parser;
    PlotModel m_model;
    PlotChart *m_chart = nullptr;
    QToolBar *m_toolBar;
    QAction *m_pause;
    QAction *m_freeze;
    QAction *m_clear;
    QAction *m_exportCsv;
    QAction *m_exportPng;
    QSpinBox *m_length;
    QComboBox *m_unit;
    QLabel *m_status;
    QTimer m_refresh;
    bool m_paused = false;
    bool m_dirty = false;
    std::optional<PlotModel::Range> m_frozen;
    PlotModel::Range m_shownValues; // the value axis as last drawn
};
