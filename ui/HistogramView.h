#pragma once

#include <QPainterPath>
#include <QSizeF>
#include <QWidget>

#include <span>
#include <vector>

namespace grel {

// The luminance histogram as a filled silhouette over a faint rounded box, with a
// black-to-white ramp underneath that tells shadows from highlights. It only draws: the
// values arrive already scaled to 0…1 and are shown as they are.
class HistogramView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int plotHeight = 90;
    static constexpr int rampGap = 4;
    static constexpr int rampHeight = 8;
    static constexpr qreal plotCornerRadius = 4;
    static constexpr qreal rampCornerRadius = 2;

    explicit HistogramView(QWidget* parent = nullptr);

    const std::vector<double>& bins() const { return bins_; }
    void setBins(std::vector<double> bins);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::vector<double> bins_;
};

// One closed polyline from the bottom-left corner of a plot of the given size through
// every bin (the first on the left edge, the last on the right, evenly spaced, a bin of 1
// at the top) to the bottom-right corner; filled with the non-zero winding rule. Empty for
// fewer than two bins. Values outside 0…1 leave the plot, for the caller's clip to cut.
QPainterPath histogramSilhouette(const QSizeF& plotSize, std::span<const double> bins);

}  // namespace grel
