/*
 * Tests the way from startExport through the save panel to the engine's export call and back to
 * the model. The fixture gives the model a factory for scripted panels, so each test decides
 * beforehand what the user does there. The panel is run inside startExport, while the writing goes
 * on in the background and its result comes back through the event loop. The tests therefore check
 * panels at once, but wait for the end of an export before reading its outcome.
 */
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "ModelTestSupport.h"

namespace grel {
namespace {

using test::ModelTest;
using test::processEventsFor;
using test::processEventsUntil;
using test::ScriptedPanel;

// Save panels made for the model, each playing `script` when run.
class ExportFlowTest : public ModelTest {
protected:
    // The factory reads the fixture's script only when a panel runs, so a test can replace it at
    // any time before startExport. The lambdas hold the fixture's this pointer, so the model must
    // not open panels after the fixture is gone.
    void SetUp() override
    {
        model = makeModel([this] {
            ++panelsOpened;
            auto panel = std::make_unique<ScriptedPanel>();
            panel->script = [this](ScriptedPanel& p) {
                // Copied before the test's script runs, so these show what the panel offered and
                // not what the script made of it.
                nameShown = p.name;
                allowedShown = p.allowedTypes;
                selectedShown = p.selected;
                return script(p);
            };
            return panel;
        });
    }
    // Confirms the panel with the format `choice` at `location`.
    void confirmWith(int choice, std::filesystem::path location)
    {
        // Choice and location are captured by value because the script runs after this method has
        // returned.
        script = [=](ScriptedPanel& p) {
            if (choice != p.selected)
                p.choose(choice);
            p.location = location;
            return true;
        };
    }
    // The model counts as exporting as soon as startExport has confirmed its panel, so this cannot
    // end before the export has begun. A failed ASSERT leaves only this helper; the test itself
    // goes on.
    void waitForExportEnd()
    {
        ASSERT_TRUE(processEventsUntil([&] { return !model->isExporting(); }));
    }

    int panelsOpened = 0;
    QString nameShown;
    std::vector<FileType> allowedShown;
    // Neither an entry's index nor the -1 for no selection, so it shows that no panel has run yet.
    int selectedShown = -2;
    // Cancels unless a test sets something else.
    std::function<bool(ScriptedPanel&)> script = [](ScriptedPanel&) { return false; };
};

TEST_F(ExportFlowTest, WithoutAPhotoNoPanelOpens)
{
    model->startExport();
    EXPECT_EQ(panelsOpened, 0);
    EXPECT_FALSE(model->isExporting());
}

TEST_F(ExportFlowTest, ThePanelOffersTheSourceNameAsJpeg)
{
    loadAndShow(*model, "/photos/IMG_0001.HEIC");
    model->startExport();
    EXPECT_EQ(panelsOpened, 1);
    // The extension of the source is removed, "-grel" is added to IMG_0001, and the format then
    // adds its own extension.
    EXPECT_EQ(nameShown, QStringLiteral("IMG_0001-grel.jpg"));
    EXPECT_EQ(allowedShown, std::vector{FileType::jpeg});
    EXPECT_EQ(selectedShown, 0);
}

TEST_F(ExportFlowTest, ConfirmingWritesTheChosenFormatWithTheSettingsOfThatMoment)
{
    loadAndShow(*model, "/photos/IMG_0001.HEIC");
    Adjustments confirmed;
    confirmed.grainAmount = 0.4;
    model->setAdjustments(confirmed);
    confirmWith(1, "/exports/IMG_0001-grel.png");
    // Holds the writing in the background, so the test can change settings while the export is
    // surely unfinished.
    fake.exportGate.close();
    QSignalSpy exporting(model.get(), &GrelModel::isExportingChanged);
    model->startExport();
    EXPECT_TRUE(model->isExporting());
    ASSERT_TRUE(processEventsUntil([&] { return fake.exportsStarted == 1; }));
    // Settings changed while the file is written do not reach it; a second export waits.
    Adjustments later;
    later.fade = 0.7;
    model->setAdjustments(later);
    model->startExport();
    // The second startExport opened no panel, and the single call found below shows that it was
    // not made up for later either.
    EXPECT_EQ(panelsOpened, 1);
    fake.exportGate.open();
    waitForExportEnd();
    const auto calls = fake.exportCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].source, std::filesystem::path("/photos/IMG_0001.HEIC"));
    EXPECT_EQ(calls[0].destination, std::filesystem::path("/exports/IMG_0001-grel.png"));
    EXPECT_EQ(calls[0].type, FileType::png);
    EXPECT_EQ(calls[0].adjustments, confirmed);
    // One signal for the start and one for the end.
    EXPECT_EQ(exporting.count(), 2);
    EXPECT_FALSE(model->errorMessage());
    EXPECT_EQ(model->adjustments(), later);
}

TEST_F(ExportFlowTest, TheNameDecidesTheFormatItNames)
{
    loadAndShow(*model, "/photos/IMG_0001.HEIC");
    struct Case {
        int chosen;
        QString typed;
        QString confirmed;
        FileType written;
    };
    // A typed extension that names a format beats the chosen entry: with PNG chosen, photo.TIF is
    // written as TIFF. Otherwise the chosen entry counts and its extension is appended: ".v2"
    // names no format, so photo.v2 becomes photo.v2.jpg.
    const Case cases[] = {
        {0, "photo.png", "photo.png", FileType::png},
        {1, "photo.TIF", "photo.TIF", FileType::tiff},
        {2, "photo.jpeg", "photo.jpeg", FileType::jpeg},
        {1, "photo", "photo.png", FileType::png},
        {0, "photo.v2", "photo.v2.jpg", FileType::jpeg},
    };
    for (const Case& c : cases) {
        QString confirmed;
        // Captures locals of this pass by reference, which holds because the panel runs inside
        // startExport below. The script has to be replaced before a panel opens after the loop.
        script = [&](ScriptedPanel& p) {
            if (c.chosen != p.selected)
                p.choose(c.chosen);
            p.confirmName(c.typed);
            confirmed = p.name;
            p.location = "/exports/" + p.name.toStdString();
            return true;
        };
        model->startExport();
        // A new export is not accepted while one is running, so each case has to end before the
        // next.
        waitForExportEnd();
        EXPECT_EQ(confirmed, c.confirmed) << c.typed.toStdString();
        EXPECT_EQ(fake.exportCalls().back().type, c.written) << c.typed.toStdString();
    }
    // A location that names a format decides even when the panel never asked.
    confirmWith(0, "/exports/scan.PNG");
    model->startExport();
    waitForExportEnd();
    EXPECT_EQ(fake.exportCalls().back().destination, std::filesystem::path("/exports/scan.PNG"));
    EXPECT_EQ(fake.exportCalls().back().type, FileType::png);
}

TEST_F(ExportFlowTest, CancellingOrGivingNoLocationDoesNothing)
{
    loadAndShow(*model, "/photos/IMG_0001.HEIC");
    model->setErrorMessage(QString("still here"));
    // The first script gives a location but cancels; the second confirms without a location.
    // Neither may start an export.
    const std::function<bool(ScriptedPanel&)> scripts[] = {
        [](ScriptedPanel& p) {
            p.location = "/exports/x.jpg";
            return false;
        },
        [](ScriptedPanel&) { return true; },
    };
    QSignalSpy exporting(model.get(), &GrelModel::isExportingChanged);
    for (const auto& s : scripts) {
        script = s;
        model->startExport();
    }
    EXPECT_EQ(panelsOpened, 2);
    // Gives an export started by mistake time to show itself before the counts are checked.
    processEventsFor(30);
    EXPECT_EQ(exporting.count(), 0);
    EXPECT_EQ(fake.exportsStarted, 0);
    EXPECT_EQ(model->errorMessage(), QString("still here"));
}

TEST_F(ExportFlowTest, AFailureEndsTheExportBeforeTheMessageAppears)
{
    struct Failure {
        std::function<void()> raise;
        QString message;
    };
    const Failure failures[] = {
        {[] { throw ExportError(ExportError::unreadableSource); },
         QStringLiteral("The original image could not be read.")},
        {[] { throw WriteError("No space left on device"); }, QStringLiteral("No space left on device")},
    };
    loadAndShow(*model, "/photos/IMG_0001.HEIC");
    confirmWith(2, "/exports/out.tif");
    for (const Failure& failure : failures) {
        // The background export calls this function without a lock, so it is changed only between
        // exports.
        fake.exportFailure = failure.raise;
        // Without clearing, the wait below would end at once on the message of the previous
        // failure. It happens before the connection is made, so the clearing itself is not
        // observed.
        model->setErrorMessage(std::nullopt);
        // Stays empty if the signal never comes, which the check below tells apart from false.
        std::optional<bool> exportingWhenMessageSet;
        const auto connection = QObject::connect(model.get(), &GrelModel::errorMessageChanged,
                                                 [&] { exportingWhenMessageSet = model->isExporting(); });
        model->startExport();
        ASSERT_TRUE(processEventsUntil([&] { return model->errorMessage().has_value(); }));
        // The slot writes to a local of this pass, and the next pass clears the message, which
        // signals again.
        QObject::disconnect(connection);
        EXPECT_EQ(exportingWhenMessageSet, false);
        EXPECT_FALSE(model->isExporting());
        EXPECT_EQ(model->errorMessage(), failure.message);
    }
}

TEST_F(ExportFlowTest, AnExportOutlivesItsWindow)
{
    loadAndShow(*model, "/photos/IMG_0001.HEIC");
    confirmWith(0, "/exports/out.jpg");
    fake.exportGate.close();
    model->startExport();
    ASSERT_TRUE(processEventsUntil([&] { return fake.exportsStarted == 1; }));
    // The model goes while its export is held at the gate, so the writing has to finish without
    // it.
    model.reset();
    fake.exportGate.open();
    ASSERT_TRUE(processEventsUntil([&] { return fake.exportsFinished == 1; }));
    processEventsFor(30);  // the hand-back finds no model and is dropped
    EXPECT_EQ(fake.exportCalls().size(), 1u);
}

}  // namespace
}  // namespace grel
