/*
 * Checks that the text styles keep their ranking in size and weight, and that a label in the
 * secondary colour follows a change of the application's palette. Expected values come from the
 * current font and palette, not from fixed numbers.
 */
#include "ui/TextStyles.h"

#include <QApplication>
#include <QTest>
#include <QLabel>
#include <QWidget>

#include <gtest/gtest.h>

namespace grel {
namespace {

TEST(TextStyles, KeepTheOrderOfEmphasis)
{
    const QFont base = QApplication::font();
    // QFontInfo reports the size in pixels even for a font set in points, where QFont::pixelSize()
    // gives -1.
    const auto size = [&](TextStyle style) { return QFontInfo(textStyleFont(style, base)).pixelSize(); };
    EXPECT_GT(size(TextStyle::largeTitle), size(TextStyle::title2));
    EXPECT_GT(size(TextStyle::title2), size(TextStyle::headline));
    EXPECT_GE(size(TextStyle::headline), size(TextStyle::callout));
    EXPECT_GE(size(TextStyle::callout), size(TextStyle::smallControl));
    EXPECT_TRUE(textStyleFont(TextStyle::title2, base).bold());
    EXPECT_GT(textStyleFont(TextStyle::headline, base).weight(), base.weight());
}

TEST(TextStyles, SecondaryTextFollowsASwitchToADarkPalette)
{
    const QPalette original = QApplication::palette();
    QWidget window;
    auto* label = new QLabel(QStringLiteral("0.30"), &window);
    useSecondaryTextColour(label);
    EXPECT_EQ(label->palette().color(QPalette::WindowText), secondaryTextColour(original));

    QPalette dark = original;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::WindowText, QColor(240, 240, 240));
    QApplication::setPalette(dark);
    (void)QTest::qWaitFor([&] { return label->palette().color(QPalette::WindowText) == secondaryTextColour(dark); });
    // Read before the original palette is restored, because the label would follow that change
    // too. The palette is shared by the whole process, so it must be put back for later tests.
    const QColor followed = label->palette().color(QPalette::WindowText);
    QApplication::setPalette(original);

    EXPECT_EQ(followed, secondaryTextColour(dark));
    EXPECT_LT(followed.alphaF(), 1.0);
}

}  // namespace
}  // namespace grel
