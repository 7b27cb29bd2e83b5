// File names whose bytes are not UTF-8 (copied from an old camera card, a Windows
// share, an archive): the command line, a drop and the file dialogs all reach the file
// the system named, although Qt spells each such byte as U+FFFD.
#include <QCoreApplication>
#include <QMimeData>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "UiTestSupport.h"
#include "model/GrelModel.h"
#include "ui/ContentView.h"
#include "ui/ImageImporter.h"
#include "ui/MainWindow.h"
#include "ui/PreviewArea.h"
#include "ui/QtSavePanel.h"

namespace grel {
namespace {

namespace fs = std::filesystem;
using test::waitUntil;

// Two names that Qt spells alike: each invalid byte becomes one U+FFFD.
const std::string badName = "bad\xff\xfe.png";
const std::string otherBadName = "bad\xfe\xff.png";

class FileNamesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        // The photo in a folder whose own name is not UTF-8 either.
        place = fs::path(QFile::encodeName(folder.path()).toStdString()) / "album\xe9";
        fs::create_directory(place);
        const QString made = test::writeTestPhoto(folder.path(), QStringLiteral("made.png"), 40, 30);
        photo = place / badName;
        fs::rename(QFile::encodeName(made).toStdString(), photo);
    }

    void TearDown() override
    {
        // Qt's text cannot name these files to remove them.
        std::error_code ignored;
        fs::remove_all(place, ignored);
    }

    QTemporaryDir folder;
    fs::path place;
    fs::path photo;
};

TEST_F(FileNamesTest, ADialogsSpellingLeadsBackToTheFilesBytes)
{
    const QString spelled = QFile::decodeName(photo.c_str());
    ASSERT_NE(QFile::encodeName(spelled).toStdString(), photo.native());  // Qt's text lost the bytes
    EXPECT_EQ(localPath(spelled), photo);
    // A new name in such a folder: the folder's bytes, the new name as typed.
    EXPECT_EQ(localPath(QFile::decodeName(place.c_str()) + QStringLiteral("/out-grel.jpg")), place / "out-grel.jpg");


    // The save panel hands back what its dialog selected, in a folder it can show.
    const fs::path beside = fs::path(QFile::encodeName(folder.path()).toStdString()) / badName;
    fs::copy_file(photo, beside);
    QtSavePanel panel(nullptr);
    panel.dialog()->setDirectory(folder.path());
    panel.dialog()->selectFile(QFile::decodeName(badName.c_str()));
    EXPECT_EQ(panel.url(), beside);
    fs::remove(beside);
}

TEST_F(FileNamesTest, ADroppedFileOpensByItsOwnBytes)
{
    MainWindow window{GrelEngine::standard()};
    window.resize(1100, 760);
    window.show();
    // A file manager percent-encodes every byte of the path that is not plain ASCII.
    QMimeData data;
    data.setData(QStringLiteral("text/uri-list"),
                 "file://" + QByteArray(photo.c_str()).toPercentEncoding("/") + "\r\n");
    PreviewArea* area = window.content()->previewArea();
    const QPointF middle = QRectF(area->rect()).center();
    QDragEnterEvent enter(middle.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(area, &enter);
    QDropEvent dropped(middle, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(area, &dropped);

    const GrelModel& model = window.content()->model();
    EXPECT_TRUE(waitUntil([&] { return model.previewImage().has_value(); })) << model.errorMessage().value_or(QString()).toStdString();
    EXPECT_EQ(model.sourceURL(), photo);
}

// The application as the desktop starts it, with the name as an argument; it writes a
// screenshot once the photo's preview is shown, and ends with 1 when none came. Beside
// the photo lies a text file whose name Qt spells alike.
TEST_F(FileNamesTest, ANameOnTheCommandLineOpensThatFile)
{
    std::ofstream(place / otherBadName) << "not a picture\n";

    QProcess app;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString shot = folder.filePath(QStringLiteral("shot.png"));
    environment.insert(QStringLiteral("GRELWORKS_SCREENSHOT"), shot);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    app.setProcessEnvironment(environment);
    app.setWorkingDirectory(folder.path());
    // QProcess spells arguments as text too; a shell hands the program the bytes.
    app.start(QStringLiteral("/bin/sh"),
              {QStringLiteral("-c"), QStringLiteral("exec \"$0\" \"$(printf 'album\\351/bad\\377\\376.png')\""),
               QStringLiteral(GREL_APP)});
    ASSERT_TRUE(app.waitForFinished(60000));
    EXPECT_EQ(app.exitCode(), 0) << app.readAllStandardError().toStdString();
    EXPECT_TRUE(QFile::exists(shot));
}

}  // namespace
}  // namespace grel
