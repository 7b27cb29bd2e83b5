/*
 * Checks how file names and formats are matched, first in the two free functions and then in the
 * picker that uses a save panel. Constructing the picker sets up the panel, and from then on each
 * choice in the panel changes its name and allowed type, while the picker reports the format.
 */
#include <gtest/gtest.h>

#include "ModelTestSupport.h"
#include "model/ExportFormatPicker.h"

namespace grel {
namespace {

using test::ScriptedPanel;

TEST(PreferredFilenameExtension, ComesFromTheMimeDatabase)
{
    EXPECT_EQ(preferredFilenameExtension(FileType::jpeg), QStringLiteral("jpg"));
    EXPECT_EQ(preferredFilenameExtension(FileType::png), QStringLiteral("png"));
    EXPECT_EQ(preferredFilenameExtension(FileType::tiff), QStringLiteral("tif"));
}

TEST(DeletingPathExtension, RemovesFromTheLastDotOfTheLastComponent)
{
    // Only the last extension goes, so my.photo.jpg keeps "my.photo". The dot in dir.d/name
    // belongs to the folder and is left alone.
    const std::pair<const char*, const char*> cases[] = {
        {"IMG_0001.HEIC", "IMG_0001"}, {"IMG_0001-grel", "IMG_0001-grel"}, {"my.photo.jpg", "my.photo"},
        {"trailing.", "trailing"},     {"dir.d/name", "dir.d/name"},       {"", ""},
    };
    for (const auto& [name, stem] : cases)
        EXPECT_EQ(deletingPathExtension(QString::fromUtf8(name)), QString::fromUtf8(stem)) << name;
}

TEST(ExportFormatPicker, InstallsTheFormatChoiceAndAppliesJpeg)
{
    ScriptedPanel panel;
    panel.name = QStringLiteral("IMG_0001-grel");
    // Construction alone brings about all that is checked below; no choice has been made yet.
    const ExportFormatPicker picker(panel);
    EXPECT_EQ(panel.accessory.label, QStringLiteral("Format:"));
    EXPECT_EQ(panel.accessory.titles, (QStringList{"JPEG", "PNG", "TIFF"}));
    EXPECT_EQ(panel.selected, 0);
    EXPECT_EQ(panel.allowedTypes, std::vector{FileType::jpeg});
    EXPECT_EQ(panel.name, QStringLiteral("IMG_0001-grel.jpg"));
    EXPECT_EQ(picker.selectedFormat().type, FileType::jpeg);
}

TEST(ExportFormatPicker, AChangeRewritesOnlyTheExtensionOfTheCurrentName)
{
    struct Step {
        QString typedName;  // empty: the user leaves the field alone
        int choice;
        QString name;
        FileType allowed;
    };
    // The steps share one panel, so each starts from the name the last one left: the second turns
    // .png into .tif. For at.the.beach.png only the last extension is exchanged.
    const Step steps[] = {
        {{}, 1, "IMG_0001-grel.png", FileType::png},
        {{}, 2, "IMG_0001-grel.tif", FileType::tiff},
        {{}, 0, "IMG_0001-grel.jpg", FileType::jpeg},
        {"holiday", 1, "holiday.png", FileType::png},
        {"at.the.beach.png", 2, "at.the.beach.tif", FileType::tiff},
        {"kept", -1, "kept.jpg", FileType::jpeg},  // nothing selected counts as the first entry
    };
    ScriptedPanel panel;
    panel.name = QStringLiteral("IMG_0001-grel");
    const ExportFormatPicker picker(panel);
    for (const Step& step : steps) {
        if (!step.typedName.isEmpty())
            panel.name = step.typedName;
        panel.choose(step.choice);
        EXPECT_EQ(panel.name, step.name) << step.choice;
        EXPECT_EQ(panel.allowedTypes, std::vector{step.allowed}) << step.choice;
        EXPECT_EQ(picker.selectedFormat().type, step.allowed);
    }
}

}  // namespace
}  // namespace grel
