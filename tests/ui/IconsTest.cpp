/*
 * Checks that the app's named symbols turn into usable icons. Icons are painted into images and
 * their well-covered pixels counted, once for the icon symbolIcon gives and at three sizes for the
 * drawn one. Unknown names must give null icons and no theme names.
 */
#include "ui/Icons.h"

#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

namespace grel {
namespace {

const QStringList symbolNames = {"photo.on.rectangle.angled", "square.and.arrow.down", "square.and.arrow.up",
                                 "wand.and.stars"};

int paintedPixels(const QIcon& icon, int side, QIcon::Mode mode = QIcon::Normal)
{
    const QImage image = icon.pixmap(side, side, mode).toImage().convertToFormat(QImage::Format_ARGB32);
    int count = 0;
    // Each comparison adds 1 or 0, so faint antialiased edges with an alpha of 128 or less are not
    // counted.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += qAlpha(image.pixel(x, y)) > 128;
    return count;
}

TEST(Icons, EverySymbolShowsSomethingWhateverTheTheme)
{
    for (const QString& name : symbolNames) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(themeIconNames(name).isEmpty());
        EXPECT_GT(paintedPixels(symbolIcon(name), 32), 0);
        // At side 16 the picture has 256 pixels: 256 / 40 is 6 and 256 / 2 is 128, so 7 to 127
        // painted pixels pass.
        for (int side : {16, 24, 64}) {
            const int painted = paintedPixels(drawnSymbolIcon(name), side);
            // Visible, but a line drawing rather than a filled square.
            EXPECT_GT(painted, side * side / 40);
            EXPECT_LT(painted, side * side / 2);
        }
    }
}

TEST(Icons, DrawnIconIsDimmedWhenDisabled)
{
    const QIcon icon = drawnSymbolIcon("wand.and.stars");
    const QImage normal = icon.pixmap(32, 32, QIcon::Normal).toImage();
    const QImage disabled = icon.pixmap(32, 32, QIcon::Disabled).toImage();
    EXPECT_NE(normal, disabled);
}

TEST(Icons, UnknownSymbolIsNull)
{
    EXPECT_TRUE(symbolIcon("no.such.symbol").isNull());
    EXPECT_TRUE(drawnSymbolIcon("no.such.symbol").isNull());
    EXPECT_TRUE(themeIconNames("no.such.symbol").isEmpty());
}

}  // namespace
}  // namespace grel
