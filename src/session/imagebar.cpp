/*
 * Draws a thin bar showing where an image falls in a part's memory, scaled so the memory size
 * spans the bar's width. showFit stores the fit, sets the tooltip and accessible text, then shows
 * and repaints the bar; clear drops the fit and hides the bar. paintEvent outlines the bar,
 * hatches the reserved area at the top of memory, and fills the image's extent, in amber where it
 * runs past the usable space. When the image is too large, the whole bar is red.
 */
#include "imagebar.h"

#include <QPainter>

namespace {

constexpr int barHeight = 7;

} // namespace

ImageBar::ImageBar(QWidget *parent)
    : QWidget(parent)
{
    // Setting retainSizeWhenHidden keeps the bar's space in the layout while it is hidden, and the
    // bar starts hidden until showFit.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    QSizePolicy policy = sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    setSizePolicy(policy);
    hide();
}

QColor ImageBar::tooLargeColor()
{
    return QColor(0xd0, 0x30, 0x30);
}

QColor ImageBar::bootloaderColor()
{
    return QColor(0xe0, 0x8a, 0x00);
}

QColor ImageBar::fillColor() const
{
    if (m_fit && m_fit->state == ImageFit::State::TooLarge)
        return tooLargeColor();
    return palette().color(QPalette::Highlight);
}

void ImageBar::showFit(const ImageFit::Fit &fit)
{
    m_fit = fit;
    const QString text = ImageFit::description(fit);
    setToolTip(text);
    setAccessibleDescription(text);
    setAccessibleName(fit.memory == ImageFit::Memory::Flash
                              ? tr("The flash image in the part's memory")
                              : tr("The EEPROM image in the part's memory"));
    show();
    update();
}

void ImageBar::clear()
{
    m_fit.reset();
    setToolTip(QString());
    setAccessibleDescription(QString());
    hide();
}

QSize ImageBar::sizeHint() const
{
    return {120, barHeight};
}

QSize ImageBar::minimumSizeHint() const
{
    return {20, barHeight};
}

void ImageBar::paintEvent(QPaintEvent * /*event*/)
{
    QPainter painter(this);
    // The half-pixel inset puts the one-pixel outline on pixel centres.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QColor border = palette().color(QPalette::Mid);
    painter.fillRect(frame, palette().color(QPalette::Base));
    if (!m_fit || m_fit->memorySize <= 0 || !m_fit->known()) {
        // Nothing to place: an outline, dashed, that says "not known" without a number.
        painter.setPen(QPen(border, 1, Qt::DashLine));
        painter.drawRect(frame);
        return;
    }
    const ImageFit::Fit &fit = *m_fit;
    // span maps byte offsets to x positions. For example, memorySize 1000 on a 100-wide frame
    // turns bytes 0 to 250 into a rectangle 25 wide.
    const qreal scale = frame.width() / qreal(fit.memorySize);
    const auto span = [&](qint64 from, qint64 to) {
        return QRectF(frame.left() + qreal(from) * scale,
                      frame.top(),
                      qreal(to - from) * scale,
                      frame.height());
    };
    const qint64 space = fit.space();
    // The reserved area runs from the end of the usable space to the end of memory.
    if (fit.reserved > 0)
        painter.fillRect(span(space, fit.memorySize), QBrush(border, Qt::BDiagPattern));
    if (fit.state == ImageFit::State::TooLarge) {
        painter.fillRect(frame, tooLargeColor());
    } else {
        // At least a pixel's line, so that a small image still shows.
        const qint64 end = std::min(fit.end, fit.memorySize);
        QRectF used = span(0, std::min(end, space));
        if (end > 0 && used.width() < 1)
            used.setWidth(1);
        painter.fillRect(used, fillColor());
        // The part of the image beyond the usable space, clamped to the memory's end, is painted
        // amber over the hatching.
        if (end > space)
            painter.fillRect(span(space, end), bootloaderColor());
    }
    painter.setPen(border);
    painter.drawRect(frame);
}
