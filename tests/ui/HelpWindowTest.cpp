/*
 * Checks the built-in help twice: as text data and as a laid-out view. The content tests look rows
 * up in helpSections by heading and label, compare their wording, and hold them against the menus
 * of a real MainWindow, so a new or renamed command needs a matching help text. The view tests
 * share a fixture that owns one HelpView. Sizes and positions may be read only after showAt has
 * shown the view and let its layout settle; the order of the labels can be read without showing
 * it.
 */
#include "ui/HelpWindow.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTest>

#include <functional>

#include <gtest/gtest.h>

#include "ui/AppSettings.h"
#include "ui/MainWindow.h"

namespace grel {
namespace {

QString qs(std::string_view text)
{
    // A string_view need not end in a null character, so its length is passed along.
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

const HelpSection& section(std::string_view heading)
{
    for (const HelpSection& s : helpSections)
        if (s.heading == heading)
            return s;
    // A misspelt or renamed heading ends the test with an exception, since there is no section to
    // return a reference to.
    throw std::logic_error("no such help section");
}

std::string_view text(std::string_view heading, std::string_view label)
{
    for (const HelpRow& row : section(heading).rows)
        if (row.label == label)
            return row.text;
    // An unknown label gives an empty text. The callers' comparisons and searches then fail, so a
    // renamed row cannot slip through.
    return {};
}

TEST(HelpContent, HasElevenSectionsInOrderWithUniqueLabels)
{
    // Each heading is paired with the number of rows its section must have.
    const std::vector<std::pair<std::string_view, std::size_t>> expected = {
        {"Getting Started", 9}, {"The Preview", 5},    {"Filters Menu", 10}, {"Film Menu", 11},
        {"Channel Mixer", 1},   {"Tone", 4},           {"Light & Detail", 5}, {"HDR", 4},
        {"Grain", 4},           {"Vignette", 2},       {"Tips for a Dramatic Image", 5},
    };
    // ASSERT, because the loop below indexes helpSections by the length of the expected list.
    ASSERT_EQ(helpSections.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(helpSections[i].heading, expected[i].first);
        EXPECT_EQ(helpSections[i].rows.size(), expected[i].second) << expected[i].first;
        // Started anew for each section: labels need to be unique only within their own. text()
        // returns the first match, so a repeated label would hide the later row.
        QSet<QString> labels;
        for (const HelpRow& row : helpSections[i].rows) {
            EXPECT_FALSE(labels.contains(qs(row.label))) << row.label;
            labels.insert(qs(row.label));
            EXPECT_FALSE(row.text.empty());
        }
    }
    EXPECT_EQ(helpHeading, "Grelworks Help");
}

TEST(HelpContent, CitesTheMenusAsThisDesktopShowsThem)
{
    EXPECT_EQ(text("Getting Started", "Open a photo"),
              "Choose File ▸ Import… (Ctrl+I) or drag an image file onto the main window. Any common image format "
              "works, including JPEG, PNG, TIFF and HEIC.");
    EXPECT_EQ(text("Getting Started", "Save the result"),
              "Choose File ▸ Export… (Ctrl+E), pick JPEG, PNG or TIFF, and choose where to save. The export is made "
              "from the original file at its full resolution, not from the smaller preview.");
    // The File menu's profile switch changes every photo's greys, so the help must say where it is.
    EXPECT_NE(text("Getting Started", "Colour profiles").find("File ▸ Convert Colour Profiles to sRGB"),
              std::string_view::npos);
    // The Mac's Command key has no place on a desktop whose shortcuts use Ctrl.
    for (const HelpSection& s : helpSections)
        for (const HelpRow& row : s.rows)
            EXPECT_EQ(row.text.find("⌘"), std::string_view::npos) << row.label;
}

// A command the help never names is one a user reading it never learns of. Only the
// window commands every desktop program has go without saying; the presets are the
// labels of their own sections.
TEST(HelpContent, NamesEveryCommandOfTheMenusAndTheToolbar)
{
    // Line breaks between labels and texts keep a command from matching across the border of two
    // entries.
    std::string everything;
    for (const HelpSection& s : helpSections)
        for (const HelpRow& row : s.rows)
            everything.append(row.label).append("\n").append(row.text).append("\n");
    const QSet<QString> goWithoutSaying = {"New Window", "Close Window", "Quit", "Grelworks Help", "No Presets Yet"};

    AppSettings::shared().clearRecentPhotos();  // no photo names in Open Recent
    MainWindow window;
    QStringList commands;
    // A std::function, because the lambda has to call itself for submenus. A submenu's own title
    // is collected after its entries, so "Open Recent" itself must be named in the help too.
    std::function<void(const QMenu*)> collect = [&](const QMenu* menu) {
        for (const QAction* action : menu->actions()) {
            if (action->menu())
                collect(action->menu());
            if (!action->isSeparator())
                commands << action->text().remove(QStringLiteral("…"));
        }
    };
    for (const char* title : {"File", "Edit", "Film"})
        for (const QAction* item : window.menuBar()->actions())
            if (item->text() == QString::fromUtf8(title))
                collect(item->menu());
    commands << window.originalAction()->text();
    // Guards against an empty pass: had no menu title matched above, the loop below would have
    // next to nothing to check.
    ASSERT_TRUE(commands.contains(QStringLiteral("Open Recent")));
    for (const QString& command : commands) {
        if (goWithoutSaying.contains(command))
            continue;
        // "Kodak T-Max 100" and "Kodak T-Max 400" share a row.
        const bool named = everything.find(command.toStdString()) != std::string::npos ||
                           (command.startsWith(QStringLiteral("Kodak T-Max")) &&
                            everything.find("Kodak T-Max 100 and 400") != std::string::npos);
        EXPECT_TRUE(named) << command.toStdString();
    }
}

TEST(HelpContent, QuotesTheTextsExactly)
{
    EXPECT_EQ(text("Tone", "Auto"),
              "Sets the Black and White Points so that about 0.5% of the pixels become pure black and 0.5% pure "
              "white. This uses the full tonal range for a punchy starting point. Press it again after changing the "
              "Channel Mixer.");
    EXPECT_EQ(text("Film Menu", "Tip"),
              "A tick marks the film whose settings match exactly. Moving any slider removes the tick.");
    EXPECT_EQ(text("Film Menu", "Kodak T-Max 100 and 400"),
              "Modern, sharp, fine-detail films with clean tones. The highlights are held back a little for a smooth "
              "roll-off.");
    // Only the first 33 characters are compared, which ends inside a word; of the rest, the next
    // line checks just the three default weights.
    EXPECT_EQ(text("Channel Mixer", "Red, Green, Blue").substr(0, 33), "Each slider sets how much that co");
    EXPECT_NE(text("Channel Mixer", "Red, Green, Blue").find("0.30 / 0.59 / 0.11"), std::string_view::npos);
    EXPECT_EQ(text("Tips for a Dramatic Image", "5"), "Finish with a little Vignette to draw the eye inward.");
    EXPECT_EQ(section("Tips for a Dramatic Image").rows[0].label, "1");
}

// GoogleTest builds a new fixture for each test, so every test starts with its own unshown view.
class HelpViewTest : public ::testing::Test {
protected:
    void showAt(QSize size)
    {
        view_.resize(size);
        view_.show();
        // Layout is final only once the window is on screen and pending events have run; before
        // that, label positions could be stale. A failure here leaves only showAt, and the calling
        // test continues.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view_));
        QCoreApplication::processEvents();
    }

    QWidget* column() { return view_.findChild<QWidget*>(QStringLiteral("helpColumn")); }
    QScrollArea* scroller() { return view_.findChild<QScrollArea*>(); }

    // Every label's rectangle in the coordinates of the scroll area's content.
    QList<QRect> labelRects()
    {
        // Positions are mapped to the scrolled content rather than the viewport, so they do not
        // depend on the scroll position.
        QList<QRect> rects;
        QWidget* content = scroller()->widget();
        for (QLabel* label : column()->findChildren<QLabel*>())
            rects << QRect(label->mapTo(content, QPoint(0, 0)), label->size());
        return rects;
    }

    HelpView view_;
};

TEST_F(HelpViewTest, ShowsTheHeadingThenEverySectionInOrder)
{
    QStringList shown;
    for (QLabel* label : column()->findChildren<QLabel*>())
        shown << label->text();
    // The whole list is compared, so an extra label in the column fails the test just as a missing
    // or misplaced one does.
    QStringList expected = {qs(helpHeading)};
    for (const HelpSection& s : helpSections) {
        expected << qs(s.heading);
        for (const HelpRow& row : s.rows)
            expected << qs(row.label) << qs(row.text);
    }
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(view_.minimumSize(), QSize(500, 400));
    // With no horizontal scroll bar, text wider than the window could not be reached, so the
    // labels have to wrap.
    EXPECT_EQ(scroller()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

TEST_F(HelpViewTest, ANarrowWindowWrapsAndScrollsWithoutCuttingAnythingOff)
{
    // The smallest size the view allows, and so the hardest case for wrapping.
    showAt({500, 400});
    const int visibleWidth = scroller()->viewport()->width();
    EXPECT_EQ(column()->width(), visibleWidth);
    const int contentHeight = scroller()->widget()->height();
    for (const QRect& rect : labelRects()) {
        // QRect::right() is the last pixel inside the rectangle, not the one after it, hence the
        // extra 1.
        EXPECT_LE(rect.right(), visibleWidth - 1 - HelpView::margin);
        EXPECT_LE(rect.bottom(), contentHeight - HelpView::margin);
        EXPECT_GE(rect.height(), 1);
    }
    // A maximum above 0 means that the content is taller than the viewport and can be scrolled.
    EXPECT_GT(scroller()->verticalScrollBar()->maximum(), 0);
}

TEST_F(HelpViewTest, AWideWindowKeepsTheColumnCentredAtItsWidth)
{
    showAt({1100, 650});
    const int visibleWidth = scroller()->viewport()->width();
    EXPECT_EQ(column()->width(), HelpView::maximumColumnWidth);
    // One pixel of tolerance, since an odd remainder cannot be split evenly: 401 spare pixels
    // leave 200 on one side and 201 on the other.
    EXPECT_NEAR(column()->x(), (visibleWidth - HelpView::maximumColumnWidth) / 2, 1);
    for (const QRect& rect : labelRects()) {
        EXPECT_GE(rect.left(), column()->x() + HelpView::margin);
        EXPECT_LE(rect.right(), column()->x() + HelpView::maximumColumnWidth - HelpView::margin);
    }
}

}  // namespace
}  // namespace grel
