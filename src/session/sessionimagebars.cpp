#include "sessionimagebars.h"
#include "ui_sessionwindow.h"

#include "model/catalogues.h"
#include "session/imagebar.h"
#include "session/sessioncontrols.h"
#include "session/sessionruns.h"
#include "tool/arguments.h"
#include "tool/toolcatalogue.h"

#include <QComboBox>
#include <QDeadlineTimer>
#include <QEvent>
#include <QLayout>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <system_error>
#include <thread>

namespace {

// Typing a path measures once it pauses.
constexpr int settleMs = 250;
// A window's first measure waits this long after it is shown: the part's sizes may need avrdude's
// catalogue, three runs of avrdude that would otherwise share the processor with the windows
// still opening and painting.
constexpr int firstMeasureMs = 600;
constexpr int pollMs = 30;

// The field, and the bar under it, in a column that takes the field's place in its layout.
ImageBar *placeUnder(QLineEdit *field)
{
    QWidget *parent = field->parentWidget();
    auto *bar = new ImageBar;
    if (!parent || !parent->layout()) {
        bar->setParent(parent);
        return bar;
    }
    // Moving the field into the column would move it to the end of the tab order: keep its place.
    QWidget *before = field->previousInFocusChain();
    QWidget *after = field->nextInFocusChain();
    auto *column = new QWidget(parent);
    column->setObjectName(field->objectName() + QStringLiteral("Column"));
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    delete parent->layout()->replaceWidget(field, column);
    layout->addWidget(field);
    layout->addWidget(bar);
    if (before && before != field)
        QWidget::setTabOrder(before, field);
    if (after && after != field)
        QWidget::setTabOrder(field, after);
    return bar;
}

} // namespace

std::unique_ptr<SessionImageBars> SessionImageBars::forWindow(Ui::SessionWindow *ui,
                                                              std::function<QString()> toolPath,
                                                              SessionRuns *runs)
{
    auto bars = std::make_unique<SessionImageBars>(Parts{ui->hexFileField,
                                                         ui->eepromFileField,
                                                         ui->programmerMenu,
                                                         ui->partNumberMenu,
                                                         ui->speedField,
                                                         std::move(toolPath)});
    // A run may have been preceded by a new build of the image, and a run that wrote the chip is
    // when the user looks at what was written.
    if (runs)
        connect(runs, &SessionRuns::runEnded, bars.get(), &SessionImageBars::refresh);
    return bars;
}

SessionImageBars::SessionImageBars(Parts parts, QObject *parent)
    : QObject(parent)
    , m_parts(std::move(parts))
    , m_flashBar(placeUnder(m_parts.flashField))
    , m_eepromBar(placeUnder(m_parts.eepromField))
    , m_settle(new QTimer(this))
    , m_poll(new QTimer(this))
{
    m_settle->setSingleShot(true);
    m_settle->setInterval(settleMs);
    connect(m_settle, &QTimer::timeout, this, &SessionImageBars::measureNow);
    m_poll->setInterval(pollMs);
    connect(m_poll, &QTimer::timeout, this, &SessionImageBars::pollMeasure);
    for (QLineEdit *field : {m_parts.flashField, m_parts.eepromField, m_parts.speedField})
        connect(field, &QLineEdit::textChanged, this, &SessionImageBars::refresh);
    for (QComboBox *menu : {m_parts.programmerMenu, m_parts.partMenu})
        connect(menu, &QComboBox::currentIndexChanged, this, &SessionImageBars::refresh);
    // The first measure waits until the fields are shown.
    m_parts.flashField->installEventFilter(this);
}

SessionImageBars::~SessionImageBars() = default;

bool SessionImageBars::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Show && !m_shownOnce) {
        m_shownOnce = true;
        m_firstMeasureAt = QDeadlineTimer(firstMeasureMs);
    }
    if (event->type() == QEvent::Show && m_stale && !m_settle->isActive())
        QTimer::singleShot(0, this, &SessionImageBars::measureNow);
    return QObject::eventFilter(watched, event);
}

void SessionImageBars::refresh()
{
    m_stale = true;
    if (m_pending)
        m_changedMeanwhile = true;
    m_settle->start();
}

void SessionImageBars::measureNow()
{
    if (!m_stale)
        return;
    // Hidden fields wait for their Show event.
    if (!m_parts.flashField->isVisible())
        return;
    if (!m_firstMeasureAt.hasExpired()) {
        QTimer::singleShot(int(m_firstMeasureAt.remainingTime()),
                           this,
                           &SessionImageBars::measureNow);
        return;
    }
    if (m_pending) {
        m_changedMeanwhile = true;
        return;
    }
    const Request request = currentRequest();
    if (request.flashPath.isEmpty() && request.eepromPath.isEmpty()) {
        // Nothing to read, nothing to ask avrdude.
        m_stale = false;
        m_flashBar->clear();
        m_eepromBar->clear();
        emit measured();
        return;
    }
    auto promise = std::make_shared<std::promise<Measures>>();
    try {
        std::thread([promise, request] { promise->set_value(measure(request)); }).detach();
    } catch (const std::system_error &) {
        // No thread to be had now: the bars keep what they show until the next change.
        return;
    }
    m_pending = promise->get_future().share();
    m_stale = false;
    m_changedMeanwhile = false;
    m_poll->start();
}

SessionImageBars::Measures SessionImageBars::measure(const Request &request)
{
    Measures measures;
    try {
        // The part's sizes come from avrdude's catalogue, read once per tool and shared.
        std::shared_ptr<const ToolCatalogue> catalogue;
        if (!request.board.part.isEmpty())
            catalogue = ToolCatalogue::shared(request.toolPath).get();
        if (!request.flashPath.isEmpty())
            measures.flash = RunChecks::imageFit(request.flashPath,
                                                 ImageFit::Memory::Flash,
                                                 request.board,
                                                 catalogue.get());
        if (!request.eepromPath.isEmpty())
            measures.eeprom = RunChecks::imageFit(request.eepromPath,
                                                  ImageFit::Memory::Eeprom,
                                                  request.board,
                                                  catalogue.get());
    } catch (const std::exception &) {
        // Out of memory for a huge file: the bars say they do not know, the run's checks decide.
        for (auto [fit, memory] : {std::pair{&measures.flash, ImageFit::Memory::Flash},
                                   std::pair{&measures.eeprom, ImageFit::Memory::Eeprom}}) {
            if (fit->has_value())
                continue;
            *fit = ImageFit::Fit{};
            (*fit)->memory = memory;
            (*fit)->reason = QStringLiteral("The image could not be measured.");
        }
    }
    return measures;
}

void SessionImageBars::pollMeasure()
{
    if (!m_pending || m_pending->wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return;
    m_poll->stop();
    const Measures measures = m_pending->get();
    m_pending.reset();
    if (std::exchange(m_changedMeanwhile, false)) {
        // Its images or board are no longer the present ones: measure those instead.
        m_stale = true;
        measureNow();
        return;
    }
    const auto show = [](ImageBar *bar, const std::optional<ImageFit::Fit> &fit) {
        if (fit)
            bar->showFit(*fit);
        else
            bar->clear();
    };
    show(m_flashBar, measures.flash);
    show(m_eepromBar, measures.eeprom);
    emit measured();
}

SessionImageBars::Request SessionImageBars::currentRequest() const
{
    Request request;
    request.flashPath = m_parts.flashField->text();
    request.eepromPath = m_parts.eepromField->text();
    request.board = SessionControls::chosenBoard(m_parts.programmerMenu,
                                                 m_parts.partMenu,
                                                 m_parts.speedField->text());
    request.toolPath = m_parts.toolPath();
    return request;
}
