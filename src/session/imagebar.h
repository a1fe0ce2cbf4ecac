#pragma once

#include "tool/imagefit.h"

#include <QWidget>

#include <optional>

// A thin bar under an image's field: the part's memory from address 0 at the left to its end at
// the right, the image's extent filled, the bootloader's area at the top of flash hatched; amber
// where the image reaches into that area, red when it does not fit. The numbers are its tooltip.
class ImageBar : public QWidget
{
    Q_OBJECT
public:
    explicit ImageBar(QWidget *parent = nullptr);

    void showFit(const ImageFit::Fit &fit);
    // No image: the bar is hidden, and keeps its place so the fields below do not move.
    void clear();
    // What it shows; empty while cleared.
    const std::optional<ImageFit::Fit> &fit() const { return m_fit; }

    // The colours it fills with.
    static QColor tooLargeColor();
    static QColor bootloaderColor();
    QColor fillColor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::optional<ImageFit::Fit> m_fit;
};
