/*
 * Paints normalised histogram bins as a filled shape over a faint box, with a grey ramp below.
 * setBins stores the values and asks for a repaint; paintEvent then derives the picture afresh
 * from bins_, the widget's size and its palette, so there is no cached drawing to keep in step.
 * histogramSilhouette does the geometry and clippedSilhouette the masking.
 */
#include "ui/HistogramView.h"

#include <QImage>
#include <QLinearGradient>
#include <QPainter>

namespace grel {

namespace {

// The faintest foreground style (a tenth of the text colour) at 40%.
constexpr qreal backgroundOpacity = 0.10 * 0.40;
constexpr qreal silhouetteOpacity = 0.75;

QColor withOpacity(QColor colour, qreal opacity)
{
    // Multiplies instead of replacing, so a foreground that is already translucent becomes
    // proportionally fainter.
    colour.setAlphaF(colour.alphaF() * opacity);
    return colour;
}

QPainterPath roundedRect(const QRectF& rect, qreal radius)
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

// The silhouette, cut to the rounded box with smooth corners. A painter clip would be
// aliased, so the fill goes through a layer that the box's antialiased shape then masks.
QImage clippedSilhouette(const QPainterPath& silhouette, const QPainterPath& box, QSize size, qreal scale,
                         const QColor& colour)
{
    // Sized in device pixels while the painters work in logical units: 268 × 90 at a ratio of 2
    // gives 536 × 180. The mask is copied before anything is drawn, so both images start
    // transparent and alike.
    QImage layer(size * scale, QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(scale);
    layer.fill(Qt::transparent);
    QImage mask = layer;

    QPainter maskPainter(&mask);
    maskPainter.setRenderHint(QPainter::Antialiasing);
    maskPainter.fillPath(box, Qt::black);
    maskPainter.end();

    QPainter painter(&layer);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(silhouette, colour);
    // Keeps what is already in the layer in proportion to the mask's alpha, so half-covered edge
    // pixels of the box come out half as opaque.
    painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    painter.drawImage(QPointF(0, 0), mask);
    return layer;
}

}  // namespace

QPainterPath histogramSilhouette(const QSizeF& plotSize, std::span<const double> bins)
{
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    const std::size_t n = bins.size();
    // A single bin would divide by zero in the x step below.
    if (n < 2)
        return path;
    const qreal w = plotSize.width();
    const qreal h = plotSize.height();
    path.moveTo(0, h);
    // Bins {0, 1, 0.5} on a 268 × 90 plot become (0, 90), (134, 0) and (268, 45); y grows
    // downward, hence 1 - bin.
    for (std::size_t i = 0; i < n; ++i)
        path.lineTo(qreal(i) * w / qreal(n - 1), h * (1 - bins[i]));
    path.lineTo(w, h);
    path.closeSubpath();
    return path;
}

HistogramView::HistogramView(QWidget* parent) : QWidget(parent)
{
    setAccessibleName(QStringLiteral("Luminance histogram"));
    // The fixed height comes from sizeHint: 90 + 4 + 8 = 102.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void HistogramView::setBins(std::vector<double> bins)
{
    bins_ = std::move(bins);
    update();
}

QSize HistogramView::sizeHint() const
{
    return {268, plotHeight + rampGap + rampHeight};
}

QSize HistogramView::minimumSizeHint() const
{
    return {32, plotHeight + rampGap + rampHeight};
}

void HistogramView::paintEvent(QPaintEvent*)
{
    const qreal w = width();
    const QRectF plot(0, 0, w, plotHeight);
    const QRectF ramp(0, plotHeight + rampGap, w, rampHeight);
    const QColor foreground = palette().color(QPalette::WindowText);

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    const QPainterPath box = roundedRect(plot, plotCornerRadius);
    painter.fillPath(box, withOpacity(foreground, backgroundOpacity));

    const QPainterPath silhouette = histogramSilhouette(plot.size(), bins_);
    if (!silhouette.isEmpty())
        painter.drawImage(QPointF(0, 0), clippedSilhouette(silhouette, box, QSize(width(), plotHeight),
                                                           devicePixelRatioF(),
                                                           withOpacity(foreground, silhouetteOpacity)));

    QLinearGradient gradient(ramp.topLeft(), ramp.topRight());
    gradient.setColorAt(0, Qt::black);
    gradient.setColorAt(1, Qt::white);
    painter.fillPath(roundedRect(ramp, rampCornerRadius), gradient);
}

}  // namespace grel
