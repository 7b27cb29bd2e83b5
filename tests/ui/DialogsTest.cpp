// The file dialogs: the export's save panel driven by the model's format picker, and
// the importer's choice of file types.
// Before Qt, whose signal macros clash with GLib's headers.
#include <vips/vips8>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QDialogButtonBox>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

#include "model/ExportFormatPicker.h"
#include "render/Renderer.h"
#include "render/Vips.h"
#include "ui/BitmapQImage.h"
#include "ui/ImageImporter.h"
#include "ui/QtSavePanel.h"

namespace grel {
namespace {

// Picks a file type the way a user does: through the dialog's own type box.
void chooseType(QFileDialog* dialog, int index) {
    // Found by the object name that Qt's own widget dialog gives its type box; a native dialog
    // would have no such child.
    auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    // A failed ASSERT leaves only this helper, not the test that called it, so the caller's own
    // checks still run afterwards.
    ASSERT_NE(types, nullptr);
    types->setCurrentIndex(index);
    // A combo box sends these two signals only when a user picks an entry. setCurrentIndex alone
    // would change the box while whoever listens for a user's choice heard nothing, so both are
    // sent by hand.
    emit types->activated(index);
    emit types->textActivated(types->itemText(index));
}

QString typeLabel(QFileDialog* dialog) {
    auto* label = dialog->findChild<QLabel*>(QStringLiteral("fileTypeLabel"));
    // Without such a label the result is an empty string, so the caller's comparison fails instead
    // of following a null pointer.
    return label ? label->text() : QString();
}

TEST(SavePanelTest, ThePickerSetsUpTheDialogsFormatChoice) {
    QtSavePanel panel(nullptr);
    // The name is set before the picker exists. Building the picker alone must turn it into
    // "IMG_0001-grel.jpg", with no format chosen yet.
    panel.setNameFieldStringValue(QStringLiteral("IMG_0001-grel"));
    ExportFormatPicker picker(panel);

    QFileDialog* dialog = panel.dialog();
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(typeLabel(dialog), QStringLiteral("Format:"));
    // ASSERT rather than EXPECT, because the next lines index the list up to 2.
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

    // Indexes follow the order of the name filters: 0 is JPEG, 1 is PNG, 2 is TIFF.
    chooseType(panel.dialog(), 1);
    EXPECT_EQ(panel.indexOfSelectedFormat(), 1);
    EXPECT_EQ(picker.selectedFormat().type, FileType::png);
    EXPECT_EQ(panel.nameFieldStringValue(), QStringLiteral("IMG_0001-grel.png"));
    // QFileDialog adds the default suffix to a name typed without one, so it has to follow the
    // chosen format as the visible name does.
    EXPECT_EQ(panel.dialog()->defaultSuffix(), QStringLiteral("png"));

    // A name the user typed keeps its stem; one without extension gets the type's own.
    panel.setNameFieldStringValue(QStringLiteral("contact sheet"));
    chooseType(panel.dialog(), 2);
    EXPECT_EQ(panel.nameFieldStringValue(), QStringLiteral("contact sheet.") + *preferredFilenameExtension(FileType::tiff));
    // The old extension is replaced, not added to: the TIFF name from the step before must not
    // become "contact sheet.tif.jpg".
    chooseType(panel.dialog(), 0);
    EXPECT_EQ(panel.nameFieldStringValue(), QStringLiteral("contact sheet.jpg"));
}

TEST(SavePanelTest, TheStorageBoxesSitUnderTheFormatAndSixteenBitsIsOffForJpeg) {
    QtSavePanel panel(nullptr);
    panel.setNameFieldStringValue(QStringLiteral("IMG_0001-grel"));
    ExportFormatPicker picker(panel);
    QFileDialog* dialog = panel.dialog();
    auto* sixteen = dialog->findChild<QCheckBox*>(QStringLiteral("sixteenBitsBox"));
    auto* grey = dialog->findChild<QCheckBox*>(QStringLiteral("greyBox"));
    ASSERT_NE(sixteen, nullptr);
    ASSERT_NE(grey, nullptr);
    EXPECT_EQ(sixteen->text(), QStringLiteral("16 bits per channel (PNG and TIFF)"));
    EXPECT_EQ(grey->text(), QStringLiteral("Grey (one channel)"));

    // The boxes are expected in the same grid as the dialog's own format box; only then can their
    // rows be compared.
    auto* grid = qobject_cast<QGridLayout*>(dialog->layout());
    ASSERT_NE(grid, nullptr);
    // For a widget outside the grid indexOf gives -1 and getItemPosition writes nothing, so the
    // row stays -1 and the "greater than" checks below fail.
    const auto rowOf = [grid](QWidget* widget) {
        int row = -1, column = -1, rows = 0, columns = 0;
        grid->getItemPosition(grid->indexOf(widget), &row, &column, &rows, &columns);
        return row;
    };
    const int formatRow = rowOf(dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo")));
    EXPECT_GT(rowOf(sixteen), formatRow);
    EXPECT_GT(rowOf(grey), rowOf(sixteen));
    // A widget counts as visible only once its window is shown. open() returns at once, where
    // exec() would block the test.
    dialog->open();
    EXPECT_TRUE(sixteen->isVisible());
    EXPECT_TRUE(grey->isVisible());

    // JPEG, the first format: no 16 bits.
    EXPECT_FALSE(sixteen->isEnabled());
    chooseType(dialog, 2);
    EXPECT_TRUE(sixteen->isEnabled());
    // click() does nothing on a disabled box, so TIFF has to be chosen before this one can be
    // ticked.
    sixteen->click();
    grey->click();
    EXPECT_EQ(panel.checkedOptions(), (ExportOptions{16, true}));
    // Asked about JPEG while TIFF is still selected, the same ticks give 8 bits instead of 16, and
    // grey is kept.
    EXPECT_EQ(picker.optionsFor(FileType::jpeg), (ExportOptions{8, true}));
    chooseType(dialog, 0);
    EXPECT_FALSE(sixteen->isEnabled());
    // Going back to JPEG must clear the tick as well as disable the box, so that the panel reports
    // 8 bits. The grey tick stays.
    EXPECT_FALSE(sixteen->isChecked());
    EXPECT_EQ(panel.checkedOptions(), (ExportOptions{8, true}));
    dialog->hide();
}

// Confirms the dialog with `typed` in its name field, the way pressing Save does; any
// question the dialog asks is answered "No" and reported.
struct Confirmed {
    bool accepted;
    // Stays empty when the dialog asks nothing.
    QString askedAbout;
};
Confirmed confirmTyped(QtSavePanel& panel, const QString& folder, const QString& typed) {
    QFileDialog* dialog = panel.dialog();
    dialog->setDirectory(folder);
    dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(typed);
    QString asked;
    // Set up before the click, because a question about replacing a file runs its own event loop
    // inside click(). The timer fires in that loop and answers it; without it the click would
    // never return.
    QTimer::singleShot(0, [&asked] {
        if (auto* question = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            asked = question->text();
            question->button(QMessageBox::No)->click();
        }
    });
    QSignalSpy accepted(dialog, &QDialog::accepted);
    dialog->open();
    auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    buttons->button(QDialogButtonBox::Save)->click();
    // When no question came up, the timer is still waiting. It has to run here, while the local
    // `asked` it refers to still exists.
    QCoreApplication::processEvents();
    // After a "No" the dialog is still open, so it is closed here for both outcomes.
    dialog->hide();
    return {accepted.count() == 1, asked};
}

TEST(SavePanelTest, ATypedExtensionPicksItsFormatAndAnyOtherNameGetsOne) {
    QTemporaryDir folder;
    struct Case {
        // Index of the format selected before the name is typed.
        int chosen;
        const char* typed;
        // The file name the panel must report after confirming.
        const char* written;
        FileType type;
    };
    // A known extension wins over the chosen format in any letter case and keeps its spelling:
    // "Photo.TIFF" typed under JPEG stays as it is and selects TIFF. An unknown one counts as part
    // of the stem, so "photo.v2" under PNG becomes "photo.v2.png". A trailing dot is not doubled:
    // "photo." under TIFF becomes "photo.tif".
    const Case cases[] = {
        {0, "photo.png", "photo.png", FileType::png},
        {0, "Photo.TIFF", "Photo.TIFF", FileType::tiff},
        {1, "photo.JPEG", "photo.JPEG", FileType::jpeg},
        {2, "scan.Jpg", "scan.Jpg", FileType::jpeg},
        {1, "print.tif", "print.tif", FileType::tiff},
        {0, "photo", "photo.jpg", FileType::jpeg},
        {1, "photo.v2", "photo.v2.png", FileType::png},
        {0, "photo.webp", "photo.webp.jpg", FileType::jpeg},
        {2, "photo.", "photo.tif", FileType::tiff},
    };
    for (const Case& c : cases) {
        // Each case gets a new panel, since a typed extension changes the selected format and
        // would otherwise carry over into the next case.
        QtSavePanel panel(nullptr);
        panel.setNameFieldStringValue(QStringLiteral("IMG_0001-grel"));
        ExportFormatPicker picker(panel);
        // JPEG is selected from the start, so cases with 0 also cover a type box that was never
        // touched.
        if (c.chosen != 0) {
            chooseType(panel.dialog(), c.chosen);
        }
        const Confirmed confirmed = confirmTyped(panel, folder.path(), QString::fromUtf8(c.typed));
        EXPECT_TRUE(confirmed.accepted) << c.typed;
        ASSERT_TRUE(panel.url()) << c.typed;
        EXPECT_EQ(QString::fromStdString(panel.url()->filename().string()), QString::fromUtf8(c.written)) << c.typed;
        EXPECT_EQ(picker.selectedFormat().type, c.type) << c.typed;
    }
}

TEST(SavePanelTest, TheFormatBoxShowsTheTitlesAndReplacingIsAskedAboutTheRealName) {
    QtSavePanel panel(nullptr);
    panel.setNameFieldStringValue(QStringLiteral("IMG_0001-grel"));
    ExportFormatPicker picker(panel);
    auto* types = panel.dialog()->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    ASSERT_NE(types, nullptr);
    QStringList shown;
    // The box shows bare titles, although the name filters behind it carry their patterns, as in
    // "JPEG (".
    for (int i = 0; i < types->count(); ++i) {
        shown << types->itemText(i);
    }
    EXPECT_EQ(shown, (QStringList{QStringLiteral("JPEG"), QStringLiteral("PNG"), QStringLiteral("TIFF")}));

    // "photo" becomes photo.jpg, which exists: the dialog asks before replacing it.
    QTemporaryDir folder;
    // Opening for writing creates the file; it only has to exist, so it stays empty.
    QFile existing(folder.filePath(QStringLiteral("photo.jpg")));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.close();
    const Confirmed confirmed = confirmTyped(panel, folder.path(), QStringLiteral("photo"));
    // confirmTyped answers "No", so the dialog must not be accepted. The question has to name
    // photo.jpg: a check for the typed "photo" would find no such file and replace the real one
    // unasked.
    EXPECT_FALSE(confirmed.accepted);
    EXPECT_TRUE(confirmed.askedAbout.contains(QStringLiteral("photo.jpg"))) << confirmed.askedAbout.toStdString();
}

TEST(ImporterTest, OffersTheImageFormatsLibvipsAndLibRawLoadAndAllFiles) {
    const QStringList suffixes = loadableImageSuffixes();
    for (const char* expected : {"jpg", "jpeg", "png", "tif", "tiff", "webp", "heic", "gif", "dng", "cr2", "cr3",
                                 "nef", "arw", "raf", "orf", "rw2"}) {
        EXPECT_TRUE(suffixes.contains(QLatin1String(expected))) << expected;
    }
    // libvips can load these data formats too, but they are not pictures a user would import.
    for (const char* notAnImage : {"csv", "mat", "vips", ""}) {
        EXPECT_FALSE(suffixes.contains(QLatin1String(notAnImage))) << notAnImage;
    }
    const QStringList filters = importNameFilters();
    ASSERT_EQ(filters.size(), 2);
    EXPECT_TRUE(filters.first().startsWith(QStringLiteral("Images (")));
    // The space after the suffix pins the whole pattern. The search is case-sensitive, so "*.JPG "
    // proves that upper-case patterns are listed as well, for file systems where case matters.
    EXPECT_TRUE(filters.first().contains(QStringLiteral("*.heic ")));
    EXPECT_TRUE(filters.first().contains(QStringLiteral("*.JPG ")));
    EXPECT_TRUE(filters.first().contains(QStringLiteral("*.NEF ")));
    EXPECT_EQ(filters.last(), QStringLiteral("All files (*)"));
}

TEST(BitmapQImageTest, WrapsThePixelsWithoutACopyAndKeepsThemAlive) {
    auto bitmap = std::make_shared<RGBABitmap>();
    bitmap->width = 2;
    bitmap->height = 1;
    // One opaque red and one opaque blue pixel, four bytes each in RGBA order.
    bitmap->pixels = {255, 0, 0, 255, 0, 0, 255, 255};
    QImage image;
    const std::uint8_t* bytes = bitmap->pixels.data();
    {
        const BitmapImage shared(bitmap);
        // With this pointer dropped here and `shared` gone at the closing brace, only the QImage
        // is left to keep the pixels alive.
        bitmap.reset();
        image = qImageFromBitmap(shared);
    }
    // constBits() rather than bits(), which may detach the image and copy the pixels to another
    // address.
    EXPECT_EQ(image.constBits(), bytes);
    EXPECT_EQ(image.format(), QImage::Format_RGBA8888_Premultiplied);
    EXPECT_EQ(image.pixelColor(0, 0), QColor(255, 0, 0));
    EXPECT_EQ(image.pixelColor(1, 0), QColor(0, 0, 255));
}

// A converted preview is handed to Qt in the screen's own byte order, which reads its
// grey bytes as the same colours: every pixel, transparent ones included, shows as the
// engine wrote it.
TEST(BitmapQImageTest, AConvertedPictureReadsTheSameInTheScreensByteOrder) {
    ensureVipsStarted();
    const int width = 7, height = 5;
    // The bytes wrap at 256, so neighbouring pixels differ widely. Alpha cycles through 255, 60
    // and 120 to cover opaque and partly transparent pixels.
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < width * height; ++i)
        rgba.insert(rgba.end(), {std::uint8_t(37 * i), std::uint8_t(255 - 11 * i), std::uint8_t(90 + 5 * i),
                                 std::uint8_t(i % 3 == 0 ? 255 : 60 * (i % 3))});
    const vips::VImage colour =
        vips::VImage::new_from_memory(rgba.data(), rgba.size(), width, height, 4, VIPS_FORMAT_UCHAR).copy_memory();
    Adjustments look;
    look.fade = 0.3;
    look.grainAmount = 0.5;
    const std::optional<RenderResult> preview = Renderer::renderPreview(Image::fromVips(colour), look);
    ASSERT_TRUE(preview);
    // In a grey pixel red and blue are equal, so swapping them changes nothing. That is why RGBA
    // bytes can be read as ARGB32, which a little-endian machine stores as blue, green, red,
    // alpha.
    EXPECT_TRUE(preview->image.bitmap().grey);
    const QImage shown = qImageFromBitmap(preview->image);
    EXPECT_EQ(shown.format(), QImage::Format_ARGB32_Premultiplied);
    const std::uint8_t* bytes = preview->image.bytes();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Rows are packed without padding, four bytes to a pixel: pixel (2, 1) starts at byte
            // (1 * 7 + 2) * 4 = 36.
            const std::uint8_t* p = bytes + (y * width + x) * 4;
            // For this format pixel() returns the stored premultiplied value, so it compares
            // directly with the engine's bytes.
            EXPECT_EQ(shown.pixel(x, y), qRgba(p[0], p[1], p[2], p[3])) << x << "," << y;
        }
}

}  // namespace
}  // namespace grel

