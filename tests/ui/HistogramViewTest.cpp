/*
 * Checks the luminance histogram first as geometry, then as painted pixels. The silhouette tests
 * compare the path's points with values worked out by hand. The rendering tests paint a
 * HistogramView onto a transparent image, so the alpha at a point tells whether the faint box, the
 * silhouette or nothing was drawn there. They rely on fixed rows: 90 pixels of plot, a gap of 4
 * and a ramp of 8.
 */
#include "ui/HistogramView.h"

#include <QImage>

#include <gtest/gtest.h>

#include <vector>

namespace grel {
namespace {

std::vector<QPointF> vertices(const QPainterPath& path)
{
    std::vector<QPointF> points;
    // Keeps the points only; whether an element is a move or a line is dropped.
    for (int i = 0; i < path.elementCount(); ++i)
        points.emplace_back(path.elementAt(i));
    return points;
}

TEST(HistogramSilhouette, IsOnePolylineFromCornerThroughEveryBinToCorner)
{
    // Three bins sit at x = 0, 100 and 200, and y is 90 * (1 - value): 0.5 gives 45, 1.5 gives
    // -45, -0.5 gives 135. The path starts at the bottom left and returns there by way of the
    // bottom right.
    const QSizeF plot(200, 90);
    const std::vector<double> bins = {0.5, 1.5, -0.5};
    const QPainterPath path = histogramSilhouette(plot, bins);
    EXPECT_EQ(path.fillRule(), Qt::WindingFill);
    // Values outside 0…1 are kept as they are: 1.5 rises above the top, -0.5 sinks below.
    const std::vector<QPointF> expected = {{0, 90}, {0, 45}, {100, -45}, {200, 135}, {200, 90}, {0, 90}};
    EXPECT_EQ(vertices(path), expected);
    // The 3 extra points are the starting corner, the right corner and the return to the start.
    // Equal neighbours are not merged.
    EXPECT_EQ(histogramSilhouette(plot, std::vector<double>(256, 0.25)).elementCount(), 256 + 3);
}

TEST(HistogramSilhouette, FewerThanTwoBinsDrawNothing)
{
    EXPECT_TRUE(histogramSilhouette({200, 90}, {}).isEmpty());
    // The spacing, width / (bins - 1), has no meaning for a single bin.
    EXPECT_TRUE(histogramSilhouette({200, 90}, std::vector<double>{0.7}).isEmpty());
}

class HistogramViewRendering : public ::testing::Test {
protected:
    static constexpr int width = 200;

    QImage render(std::vector<double> bins)
    {
        HistogramView view;
        view.resize(width, view.sizeHint().height());
        view.setBins(std::move(bins));
        QImage image(view.size(), QImage::Format_ARGB32);
        // A new QImage holds undefined pixels, so it is cleared before alpha values can be
        // trusted.
        image.fill(Qt::transparent);
        view.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());  // no window background
        foreground_ = view.palette().color(QPalette::WindowText);
        return image;
    }

    static int alpha(const QImage& image, int x, int y) { return qAlpha(image.pixel(x, y)); }

    // Set by render(), so it is valid only after that call.
    QColor foreground_;
};

TEST_F(HistogramViewRendering, IsAPlotOverARampAndAnnouncedAsOne)
{
    HistogramView view;
    EXPECT_EQ(view.sizeHint().height(), 90 + 4 + 8);
    EXPECT_EQ(view.accessibleName(), QStringLiteral("Luminance histogram"));
    // render() above does not ask for children to be drawn, so a child widget would be absent from
    // the images.
    EXPECT_TRUE(view.children().isEmpty());
}

TEST_F(HistogramViewRendering, AllZerosShowOnlyTheFaintBox)
{
    const QImage image = render(std::vector<double>(256, 0.0));
    const int boxAlpha = alpha(image, width / 2, 45);
    EXPECT_GT(boxAlpha, 0);
    EXPECT_LT(boxAlpha, 40);
    // The same alpha near the floor as in the middle: bins of zero leave no line along the bottom.
    EXPECT_EQ(alpha(image, width / 2, 88), boxAlpha);
    EXPECT_EQ(image, render({}));
}

TEST_F(HistogramViewRendering, AllOnesFillTheRoundedBoxAtThreeQuarters)
{
    const QImage image = render(std::vector<double>(256, 1.0));
    for (const QPoint p : {QPoint(5, 1), QPoint(width / 2, 45), QPoint(width - 5, 88)}) {
        SCOPED_TRACE(p.x());
        // 75% silhouette over a 4% box.
        EXPECT_NEAR(alpha(image, p.x(), p.y()), 255 * (0.75 + 0.25 * 0.04), 3);
        // Compared without alpha: box and silhouette share the palette's text colour, so only the
        // opacity differs.
        EXPECT_EQ(QColor(image.pixel(p)).rgb() & 0xffffff, foreground_.rgb() & 0xffffff);
    }
    // The rounded corner cuts the fill.
    EXPECT_LT(alpha(image, 0, 0), 60);
}

TEST_F(HistogramViewRendering, ZeroThenOneIsATriangleUpToTheTopRight)
{
    // The edge runs from (0, 90) to (200, 0). At x = 180 it lies at y = 9, so y = 30 is filled; at
    // x = 20 it lies at y = 81, so y = 60 is outside.
    const QImage image = render({0.0, 1.0});
    const int filled = alpha(image, width / 2, 89);
    EXPECT_GT(filled, 180);
    EXPECT_GT(alpha(image, width - 20, 30), 180);  // below the diagonal
    EXPECT_LT(alpha(image, 20, 60), 40);           // above it: the box alone
}

TEST_F(HistogramViewRendering, ValuesBeyondTheBoxAreCutOffAtItsEdges)
{
    const QImage tall = render({1.5, 1.5, 1.5});
    // A value of -1 puts the edge at y = 180, which would cover the gap and the ramp if it were
    // not clipped to the box.
    const QImage deep = render({-1.0, -1.0});
    for (int y = 90; y < 94; ++y) {  // the gap between plot and ramp stays empty
        EXPECT_EQ(alpha(tall, width / 2, y), 0);
        EXPECT_EQ(alpha(deep, width / 2, y), 0);
    }
    EXPECT_EQ(deep, render({}));
}

TEST_F(HistogramViewRendering, RampRunsFromBlackToWhite)
{
    const QImage image = render({});
    // The ramp starts at 90 + 4 = 94, and 4 more is the middle of its 8 rows.
    const int y = 94 + 4;
    EXPECT_LT(qGray(image.pixel(3, y)), 20);
    EXPECT_GT(qGray(image.pixel(width - 4, y)), 235);
    EXPECT_NEAR(qGray(image.pixel(width / 2, y)), 128, 10);
    EXPECT_EQ(alpha(image, width / 2, y), 255);
}

}  // namespace
}  // namespace grel
