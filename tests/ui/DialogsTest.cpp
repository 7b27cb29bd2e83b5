// The file dialogs: the export's save panel driven by the model's format picker, and
// the importer's choice of file types.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

#include "model/ExportFormatPicker.h"
#include "ui/BitmapQImage.h"
#include "ui/ImageImporter.h"
#include "ui/QtSavePanel.h"

namespace grel {
namespace {

// Picks a file type the way a user does: through the dialog's own type box.
void chooseType(QFileDialog* dialog, int index) {
    auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    ASSERT_NE(types, nullptr);
    types->setCurrentIndex(index);
    emit types->activated(index);
    emit types->textActivated(types->itemText(index));
}

QString typeLabel(QFileDialog* dialog) {
    auto* label = dialog->findChild<QLabel*>(QStringLiteral("fileTypeLabel"));
    return label ? label->text() : QString();
}

TEST(SavePanelTest, ThePickerSetsUpTheDialogsFormatChoice) {
    QtSavePanel panel(nullptr);
    panel.setNameFieldStringValue(QStringLiteral("IMG_0001-grel"));
    ExportFormatPicker picker(panel);

    QFileDialog* dialog = panel.dialog();
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(typeLabel(dialog), QStringLiteral("Format:"));
    ASSERT_EQ(dialog->nameFilters().size(), 3);
    EXPECT_TRUE(dialog->nameFilters()[0].startsWith(QStringLiteral("JPEG (")));
    EXPECT_TRUE(dialog->nameFilters()[1].startsWith(QStringLiteral("PNG (")));
    EXPECT_TRUE(dialog->nameFilters()[2].startsWith(QStringLiteral("TIFF (")));
    EXPECT_EQ(panel.indexOfSelectedFormat(), 0);
    EXPECT_EQ(panel.nameFieldStringValue(), QStringLiteral("IMG_0001-grel.jpg"));
}

TEST(SavePanelTest, ChoosingAnotherFormatChangesTheExtension) {
    QtSavePanel panel(nullptr);
    panel.setNameFieldStringValue(QStringLiteral("IMG_0001-grel"));
    ExportFormatPicker picker(panel);

    chooseType(panel.dialog(), 1);
    EXPECT_EQ(panel.indexOfSelectedFormat(), 1);
    EXPECT_EQ(picker.selectedFormat().type, FileType::png);
    EXPECT_EQ(panel.nameFieldStringValue(), QStringLiteral("IMG_0001-grel.png"));
    EXPECT_EQ(panel.dialog()->defaultSuffix(), QStringLiteral("png"));

    // A name the user typed keeps its stem; one without extension gets the type's own.
    panel.setNameFieldStringValue(QStringLiteral("contact sheet"));
    chooseType(panel.dialog(), 2);
    EXPECT_EQ(panel.nameFieldStringValue(), QStringLiteral("contact sheet.") + *preferredFilenameExtension(FileType::tiff));
    chooseType(panel.dialog(), 0);
    EXPECT_EQ(panel.nameFieldStringValue(), QStringLiteral("contact sheet.jpg"));
}

TEST(ImporterTest, OffersTheImageFormatsLibvipsAndLibRawLoadAndAllFiles) {
    const QStringList suffixes = loadableImageSuffixes();
    for (const char* expected : {"jpg", "jpeg", "png", "tif", "tiff", "webp", "heic", "gif", "dng", "cr2", "cr3",
                                 "nef", "arw", "raf", "orf", "rw2"}) {
        EXPECT_TRUE(suffixes.contains(QLatin1String(expected))) << expected;
    }
    for (const char* notAnImage : {"csv", "mat", "vips", ""}) {
        EXPECT_FALSE(suffixes.contains(QLatin1String(notAnImage))) << notAnImage;
    }
    const QStringList filters = importNameFilters();
    ASSERT_EQ(filters.size(), 2);
    EXPECT_TRUE(filters.first().startsWith(QStringLiteral("Images (")));
    EXPECT_TRUE(filters.first().contains(QStringLiteral("*.heic ")));
    EXPECT_TRUE(filters.first().contains(QStringLiteral("*.JPG ")));
    EXPECT_TRUE(filters.first().contains(QStringLiteral("*.NEF ")));
    EXPECT_EQ(filters.last(), QStringLiteral("All files (*)"));
}

TEST(BitmapQImageTest, WrapsThePixelsWithoutACopyAndKeepsThemAlive) {
    auto bitmap = std::make_shared<RGBABitmap>();
    bitmap->width = 2;
    bitmap->height = 1;
    bitmap->pixels = {255, 0, 0, 255, 0, 0, 255, 255};
    QImage image;
    const std::uint8_t* bytes = bitmap->pixels.data();
    {
        const BitmapImage shared(bitmap);
        bitmap.reset();
        image = qImageFromBitmap(shared);
    }
    EXPECT_EQ(image.constBits(), bytes);
    EXPECT_EQ(image.format(), QImage::Format_RGBA8888_Premultiplied);
    EXPECT_EQ(image.pixelColor(0, 0), QColor(255, 0, 0));
    EXPECT_EQ(image.pixelColor(1, 0), QColor(0, 0, 255));
}

}  // namespace
}  // namespace grel
