/*
 * Tests undo and redo at two levels. The plain tests hand an EditHistory before and after records
 * together with made-up time points, so the grouping of changes into steps is checked without
 * waiting on a real clock. The fixture tests make their changes through the model and read the
 * outcome from its titles, its adjustments, its error message and its change signal. In both, each
 * undo or redo continues from where the one before left off, so the order of the checks matters.
 */
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>

#include "ModelTestSupport.h"
#include "model/EditHistory.h"
#include "record/SettingsFile.h"

namespace grel {
namespace {

using namespace std::chrono_literals;
using test::ModelTest;
using test::processEventsUntil;
using Clock = EditHistory::Clock;

// Two of these records differ in contrast alone, so comparing them shows exactly which state an
// undo or redo returned to.
Adjustments withContrast(double contrast)
{
    Adjustments a;
    a.contrast = contrast;
    return a;
}

TEST(EditHistory, ABurstOnOneFieldIsOneStepAndAnythingElseStartsAnother)
{
    const Clock::time_point t0{};
    EditHistory history;
    // A wheel burst: changes well within the pause join up.
    history.record(withContrast(1.0), withContrast(1.1), "Contrast", "contrast", t0);
    // Each change comes 400 ms after the one before, so the three join into one step from 1.0 to
    // 1.3. The next one comes 1700 ms after the last and starts a step from 1.3 to 1.4.
    history.record(withContrast(1.1), withContrast(1.2), "Contrast", "contrast", t0 + 400ms);
    history.record(withContrast(1.2), withContrast(1.3), "Contrast", "contrast", t0 + 800ms);
    // After a longer pause, the next turn is a new step.
    history.record(withContrast(1.3), withContrast(1.4), "Contrast", "contrast", t0 + 2500ms);
    Adjustments faded = withContrast(1.4);
    faded.fade = 0.2;
    // Only 100 ms have passed, so it is the different key, not the time, that starts a new step
    // here.
    history.record(withContrast(1.4), faded, "Fade", "fade", t0 + 2600ms);
    EXPECT_EQ(history.undoName(), "Fade");
    EXPECT_EQ(history.undo(), withContrast(1.4));
    EXPECT_EQ(history.undo(), withContrast(1.3));
    // One undo crosses the whole burst: it lands on 1.0 and never shows 1.1 or 1.2.
    EXPECT_EQ(history.undo(), withContrast(1.0));
    EXPECT_FALSE(history.canUndo());
    EXPECT_EQ(history.redoName(), "Contrast");
    EXPECT_EQ(history.redo(), withContrast(1.3));

    // A new change drops what was undone; a named step never joins a burst.
    history.record(withContrast(1.3), withContrast(2.0), "Kodak Tri-X 400", "", t0 + 3s);
    // Two undone steps were still waiting here, 1.3 to 1.4 and the fade, and recording the new
    // change removed both.
    EXPECT_FALSE(history.canRedo());
    // This comes 100 ms after the named step, but the keys "" and "contrast" differ, so the undo
    // below stops at 2.0 before it reaches 1.3.
    history.record(withContrast(2.0), withContrast(1.9), "Contrast", "contrast", t0 + 3100ms);
    EXPECT_EQ(history.undo(), withContrast(2.0));
    EXPECT_EQ(history.undo(), withContrast(1.3));
}

TEST(EditHistory, AHeldDragIsOneStepHoweverLongItPausesAndVanishesWhereItBegan)
{
    const Clock::time_point t0{};
    EditHistory history;
    // While held, time does not split steps: the second change comes 10 s later and still joins,
    // giving one step from 1.0 to 1.7.
    history.setHeld(true);
    history.record(withContrast(1.0), withContrast(1.5), "Contrast", "contrast", t0);
    history.record(withContrast(1.5), withContrast(1.7), "Contrast", "contrast", t0 + 10s);
    history.setHeld(false);
    // Letting go ends the step, even at once.
    history.record(withContrast(1.7), withContrast(1.8), "Contrast", "contrast", t0 + 10s);
    EXPECT_EQ(history.undo(), withContrast(1.7));
    EXPECT_EQ(history.undo(), withContrast(1.0));

    EditHistory back;
    back.setHeld(true);
    back.record(withContrast(1.0), withContrast(1.5), "Contrast", "contrast", t0);
    // Joined with the change before, this step would lead from 1.0 to 1.0. A step that changes
    // nothing is removed, so there is nothing to undo.
    back.record(withContrast(1.5), withContrast(1.0), "Contrast", "contrast", t0 + 1s);
    back.setHeld(false);
    EXPECT_FALSE(back.canUndo());

    EditHistory full;
    // The empty key keeps the steps apart although all carry the time t0. Of the capacity + 10
    // steps recorded, capacity can be undone.
    for (std::size_t i = 0; i < EditHistory::capacity + 10; ++i)
        full.record(withContrast(double(i)), withContrast(double(i + 1)), "Step", "", t0);
    std::size_t steps = 0;
    // With nothing left, undo() returns an empty result, which ends the loop.
    while (full.undo())
        ++steps;
    EXPECT_EQ(steps, EditHistory::capacity);
}

TEST_F(ModelTest, EveryChangeOfTheRecordCanBeUndoneUnderItsName)
{
    fake.addPhoto("a.jpg", {400, 300, std::pair{4000, 3000}});
    fake.addPhoto("b.jpg", {400, 300, std::pair{4000, 3000}});
    model->loadImage("a.jpg");
    ASSERT_TRUE(processEventsUntil([&] { return model->previewSource().has_value(); }));
    EXPECT_FALSE(model->canUndo());
    EXPECT_EQ(model->undoTitle(), QStringLiteral("Undo"));

    Adjustments edited = model->adjustments();
    edited.grainAmount = 0.4;
    model->setAdjustments(edited);  // as a slider writes it
    EXPECT_EQ(model->undoTitle(), QStringLiteral("Undo Grain Amount"));
    model->applyFilm(filmSimulations.back());
    EXPECT_EQ(model->undoTitle(), QStringLiteral("Undo Kodak Tri-X 400"));
    model->applyFilter(filterPresets[1]);
    model->applyAutoLevels();
    // The levels are worked out in the background, so the new title is the sign that the result
    // has arrived and been recorded. Reading the adjustments sooner could still give those of the
    // filter.
    ASSERT_TRUE(processEventsUntil([&] { return model->undoTitle() == QStringLiteral("Undo Auto"); }));
    const Adjustments afterAuto = model->adjustments();
    model->setAdjustments(Adjustments{}, QStringLiteral("Reset All"));
    // Loading another photo keeps the history.
    model->loadImage("b.jpg");
    ASSERT_TRUE(processEventsUntil([&] { return model->sourceURL() == std::filesystem::path("b.jpg"); }));
    EXPECT_EQ(model->undoTitle(), QStringLiteral("Undo Reset All"));

    // The spy is made after the edits above, so it counts only the signals of undo and redo.
    QSignalSpy changes(model.get(), &GrelModel::adjustmentsChanged);
    model->undo();
    EXPECT_EQ(model->adjustments(), afterAuto);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(model->redoTitle(), QStringLiteral("Redo Reset All"));
    model->undo();  // Auto
    model->undo();  // the filter
    model->undo();  // the film
    EXPECT_EQ(model->adjustments(), edited);
    model->undo();
    EXPECT_EQ(model->adjustments(), Adjustments{});
    EXPECT_FALSE(model->canUndo());
    model->undo();  // nothing left: nothing happens
    // Five steps were undone: the reset, Auto, the filter, the film and the grain amount. Each
    // signalled once, and the sixth call added no signal.
    EXPECT_EQ(changes.count(), 5);
    model->redo();
    model->redo();
    // The first redo brings back the grain amount, the second the film laid over it.
    EXPECT_EQ(model->adjustments(), mergedFilmLook(edited, filmSimulations.back()));
    // Re-applying what is already there makes no step.
    model->applyFilm(filmSimulations.back());
    // A recorded step would have dropped the undone ones, so a redo title that still names the
    // filter shows that none was made.
    EXPECT_EQ(model->redoTitle(), QStringLiteral("Redo ") + QString::fromUtf8(filterPresets[1].name.data()));
}

TEST_F(ModelTest, SettingsTravelAsTextAndFilesAsOneStep)
{
    Adjustments look = filmSimulations[3].look;
    look.vignette = 0.25;
    model->setAdjustments(look, QStringLiteral("Look"));
    const QString text = model->settingsText();
    EXPECT_EQ(text.toStdString(), formatSettings(look));

    // Resetting first means the look can only come back from the pasted text, not from what the
    // model already held.
    model->setAdjustments(Adjustments{}, QStringLiteral("Reset All"));
    model->pasteSettings(text);
    EXPECT_EQ(model->adjustments(), look);
    EXPECT_EQ(model->undoTitle(), QStringLiteral("Undo Paste Settings"));
    model->pasteSettings(QStringLiteral("a shopping list"));
    EXPECT_EQ(model->adjustments(), look);
    ASSERT_TRUE(model->errorMessage());
    EXPECT_TRUE(model->errorMessage()->startsWith(QStringLiteral("The clipboard holds no settings")));
    // Cleared so that the check after loading the file sees only a message that came up since.
    model->setErrorMessage(std::nullopt);

    QTemporaryDir scratch;
    const std::filesystem::path folder = scratch.path().toStdString();
    EXPECT_TRUE(model->saveSettings(folder / "look.grelworks"));
    model->setAdjustments(Adjustments{}, QStringLiteral("Reset All"));
    model->loadSettings(folder / "look.grelworks");
    EXPECT_EQ(model->adjustments(), look);
    EXPECT_EQ(model->undoTitle(), QStringLiteral("Undo Load Settings"));
    EXPECT_FALSE(model->errorMessage());

    // Skipped members are said; a refused file changes nothing and says why.
    std::ofstream(folder / "newer.grelworks")
        << R"({"format": "grelworks-settings", "version": 1, "adjustments": {"fade": 0.5, "toning": 1}})";
    // The temporary stream above ends with its statement, which flushes and closes the file before
    // it is read here.
    model->loadSettings(folder / "newer.grelworks");
    // The known member is applied although "toning" beside it is not; the message names the one
    // left out.
    EXPECT_EQ(model->adjustments().fade, 0.5);
    ASSERT_TRUE(model->errorMessage());
    EXPECT_TRUE(model->errorMessage()->contains(QStringLiteral("\u201Ctoning\u201D"))) << model->errorMessage()->toStdString();
    const Adjustments kept = model->adjustments();
    std::ofstream(folder / "bad.grelworks")
        << R"({"format": "grelworks-settings", "version": 1, "adjustments": {"fade": "lots"}})";
    model->loadSettings(folder / "bad.grelworks");
    EXPECT_EQ(model->adjustments(), kept);
    EXPECT_TRUE(model->errorMessage()->contains(QStringLiteral("\u201Cfade\u201D must be a number")));
    // The folder "missing" does not exist and saving does not create it, so the save reports
    // failure through its return value.
    EXPECT_FALSE(model->saveSettings(folder / "missing" / "x.grelworks"));
}

}  // namespace
}  // namespace grel
