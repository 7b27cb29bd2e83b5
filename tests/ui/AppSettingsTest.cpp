/*
 * Drives AppSettings through its setters and raw JSON text, and checks what it holds in memory,
 * what lands in the file and what a restart would load. The fixture gives each case a numbered
 * path in a temporary folder; a test writes text there or calls setters, then opens a copy of the
 * file in a second AppSettings. The last test works on the shared instance and its user-scope
 * store instead, so it puts back the state it found.
 */
#include "ui/AppSettings.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace grel {
namespace {

// Every case uses a file of its own, and reading back always goes through a copy under a
// new name: QSettings keeps what it read or wrote in a per-process cache keyed by path,
// which would hide how the file itself reads back after a restart.
class AppSettingsTest : public ::testing::Test {
protected:
    // The name depends on case_, so path() points at a new file after startNextCase(). A test that
    // never calls it stays on settings0.json.
    QString path() const { return file(QStringLiteral("settings%1.json").arg(case_)); }
    void startNextCase() { ++case_; }

    // The local QFile closes on return, which flushes the text, so an AppSettings opened
    // afterwards sees all of it. ASSERT_TRUE returns from the function it stands in, which is why
    // this helper must return void.
    void writeRaw(const QByteArray& text) const
    {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    QString freshCopy()
    {
        // QFile::copy() refuses to overwrite an existing target, so every copy takes the next
        // number.
        const QString copy = file(QStringLiteral("copy%1.json").arg(++copies_));
        EXPECT_TRUE(QFile::copy(path(), copy));
        return copy;
    }

    // The titles a restarted program would load.
    QStringList loadedAfterRestart() { return AppSettings(freshCopy()).sortedCollapsedSections(); }

    // The value under the key, as the file holds it.
    QJsonValue savedValue() const
    {
        // Read with QFile rather than QSettings, so that the JSON type is visible. A key that was
        // never written gives an undefined value, which does not equal an empty array.
        QFile file(path());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return QJsonDocument::fromJson(file.readAll()).object().value(AppSettings::collapsedSectionsKey);
    }

    QString file(const QString& name) const { return QDir(dir_.path()).filePath(name); }

    // Deleted with its contents when the fixture goes. GoogleTest builds a new fixture for every
    // test, so both counters start at 0 in an empty folder.
    QTemporaryDir dir_;
    int case_ = 0;
    int copies_ = 0;
};

TEST_F(AppSettingsTest, NothingStoredMeansEverySectionExpanded)
{
    AppSettings settings(path());
    EXPECT_TRUE(settings.collapsedSections().isEmpty());
    EXPECT_TRUE(settings.isSectionExpanded(QStringLiteral("Tone")));
    EXPECT_FALSE(QFile::exists(path()));  // reading writes nothing
}

TEST_F(AppSettingsTest, EveryChangeIsSavedSortedAndSurvivesARestart)
{
    using Step = std::pair<const char*, bool>;  // title, now expanded
    // The steps run in order on one object, and saved is expected three times: in memory, after a
    // restart and in the raw JSON. For example, collapsing Tone and then Channel Mixer must give
    // Channel Mixer, Tone.
    const struct {
        const char* name;
        std::vector<Step> steps;
        QStringList saved;
    } cases[] = {
        {"one collapse stores a one-element array", {{"Tone", false}}, {"Tone"}},
        {"saved sorted whatever the click order", {{"Tone", false}, {"Channel Mixer", false}}, {"Channel Mixer", "Tone"}},
        {"collapsing twice stores the title once", {{"Light & Detail", false}, {"Light & Detail", false}}, {"Light & Detail"}},
        {"expanding the last collapsed leaves an empty array", {{"Tone", false}, {"Tone", true}}, {}},
        {"expanding one that was never collapsed", {{"HDR", false}, {"Grain", true}}, {"HDR"}},
        {"a title with a comma stays one title", {{"Grain", false}, {"A, B", false}}, {"A, B", "Grain"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startNextCase();
        {
            // The inner scope ends this object's life before the file is copied, as quitting the
            // program would.
            AppSettings settings(path());
            for (const auto& [title, expanded] : c.steps)
                settings.setSectionExpanded(QString::fromUtf8(title), expanded);
            EXPECT_EQ(settings.sortedCollapsedSections(), c.saved);
        }
        EXPECT_EQ(loadedAfterRestart(), c.saved);
        // The key is written even for an empty set, as an array of strings.
        EXPECT_EQ(savedValue(), QJsonValue(QJsonArray::fromStringList(c.saved)));
    }
}

TEST_F(AppSettingsTest, AnnouncesEveryCallEvenWithoutAChange)
{
    AppSettings settings(path());
    QSignalSpy changed(&settings, &AppSettings::collapsedSectionsChanged);
    settings.setSectionExpanded(QStringLiteral("Tone"), false);
    settings.setSectionExpanded(QStringLiteral("Tone"), false);
    settings.setSectionExpanded(QStringLiteral("Vignette"), true);
    // Of the three calls only the first alters the set: Tone is already collapsed at the second,
    // and Vignette was never collapsed. All three still signal.
    EXPECT_EQ(changed.count(), 3);
    EXPECT_FALSE(settings.isSectionExpanded(QStringLiteral("Tone")));
}

TEST_F(AppSettingsTest, StoredValuesOfTheWrongShapeAreIgnoredAndThenOverwritten)
{
    const struct {
        const char* name;
        QByteArray file;
    } cases[] = {
        {"a plain string", R"({"collapsedControlSections": "Tone"})"},
        {"a number", R"({"collapsedControlSections": 3})"},
        {"an array with an element that is not a string", R"({"collapsedControlSections": ["Tone", 5]})"},
        {"an array holding an array", R"({"collapsedControlSections": [["Tone"]]})"},
        {"an object", R"({"collapsedControlSections": {"Tone": true}})"},
        {"a file that is not JSON", "collapsedControlSections=Tone\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startNextCase();
        // The text has to be on disk before AppSettings opens the path.
        writeRaw(c.file);
        AppSettings settings(path());
        // One bad element discards the whole array: ["Tone", 5] gives an empty set, not a set
        // holding Tone.
        EXPECT_TRUE(settings.collapsedSections().isEmpty());
        settings.setSectionExpanded(QStringLiteral("Grain"), false);
        // The settings object is still alive here, so the change must reach the file without
        // waiting for its destructor. Only Grain may come back, with nothing left of the bad
        // value.
        EXPECT_EQ(loadedAfterRestart(), QStringList{"Grain"});
    }
}

TEST_F(AppSettingsTest, DuplicatesCollapseAndUnknownTitlesAreKept)
{
    writeRaw(R"({"collapsedControlSections": ["Tone", "From A Later Version", "Tone"]})");
    {
        AppSettings settings(path());
        // The stored array has three elements, the set two. The unknown title must also survive
        // the next save, which rewrites the array with HDR in its sorted place.
        EXPECT_EQ(settings.collapsedSections(), (QSet<QString>{"Tone", "From A Later Version"}));
        settings.setSectionExpanded(QStringLiteral("HDR"), false);
    }
    EXPECT_EQ(loadedAfterRestart(), (QStringList{"From A Later Version", "HDR", "Tone"}));
}

// The colour profile switch: off unless a Boolean true is stored; a change is saved at
// once, announced once, and lives beside the collapsed sections without touching them.
TEST_F(AppSettingsTest, TheColourProfileSwitchIsOffUnlessStoredOnAndSurvivesARestart)
{
    // QVariant::toBool() would turn both the string "true" and the number 1 into true, so the last
    // two rows hold only while the stored type is checked as well.
    const struct {
        const char* name;
        QByteArray file;
        bool on;
    } stored[] = {
        {"nothing stored", "", false},
        {"true", R"({"convertColourProfilesToSRGB": true})", true},
        {"false", R"({"convertColourProfilesToSRGB": false})", false},
        {"a string", R"({"convertColourProfilesToSRGB": "true"})", false},
        {"a number", R"({"convertColourProfilesToSRGB": 1})", false},
    };
    for (const auto& c : stored) {
        SCOPED_TRACE(c.name);
        startNextCase();
        // A case without text gets no file at all, so the switch is read from a path where nothing
        // exists.
        if (!c.file.isEmpty())
            writeRaw(c.file);
        EXPECT_EQ(AppSettings(path()).convertsColourProfiles(), c.on);
    }

    startNextCase();
    {
        AppSettings settings(path());
        QSignalSpy changed(&settings, &AppSettings::convertsColourProfilesChanged);
        // Sections change both before and after the switch, so a save of one value that dropped
        // the other would show after the restart.
        settings.setSectionExpanded(QStringLiteral("Tone"), false);
        settings.setConvertsColourProfiles(true);
        settings.setConvertsColourProfiles(true);
        settings.setSectionExpanded(QStringLiteral("Grain"), false);
        // The second call repeats the value and stays silent, unlike setSectionExpanded(), which
        // signals on every call.
        EXPECT_EQ(changed.count(), 1);
    }
    AppSettings restarted(freshCopy());
    EXPECT_TRUE(restarted.convertsColourProfiles());
    EXPECT_EQ(restarted.sortedCollapsedSections(), (QStringList{"Grain", "Tone"}));
}

TEST_F(AppSettingsTest, RecentPhotosKeepTheTenNewestOnceEachAndTheImportersFolder)
{
    {
        AppSettings settings(path());
        EXPECT_TRUE(settings.recentPhotos().isEmpty());
        EXPECT_TRUE(settings.lastImportFolder().isEmpty());
        QSignalSpy changed(&settings, &AppSettings::recentPhotosChanged);
        for (int i = 1; i <= 12; ++i)
            settings.addRecentPhoto(QStringLiteral("/photos/%1.jpg").arg(i));
        settings.addRecentPhoto(QStringLiteral("/photos/5.jpg"));
        settings.setLastImportFolder(QStringLiteral("/photos/2026"));
        // Twelve new photos and one repeat make 13 signals. Moving a known photo to the front
        // counts as a change; setting the import folder does not emit this signal.
        EXPECT_EQ(changed.count(), 13);
    }
    AppSettings restarted(freshCopy());
    // After twelve additions the list holds 12 down to 3. Adding 5 again moves it to the front
    // without pushing out 3, so the order is 5, 12, 11, 10, 9, 8, 7, 6, 4, 3: ten entries.
    QStringList expected{QStringLiteral("/photos/5.jpg")};
    for (int i = 12; i >= 4; --i)
        if (i != 5)
            expected.append(QStringLiteral("/photos/%1.jpg").arg(i));
    expected.append(QStringLiteral("/photos/3.jpg"));
    EXPECT_EQ(restarted.recentPhotos(), expected);
    EXPECT_EQ(restarted.lastImportFolder(), QStringLiteral("/photos/2026"));
    restarted.clearRecentPhotos();
    EXPECT_TRUE(restarted.recentPhotos().isEmpty());

    startNextCase();
    writeRaw(R"({"recentPhotos": ["/a.jpg", 3], "lastImportFolder": 7})");
    AppSettings malformed(path());
    // As with the sections, one element that is not a string drops the whole list, and a number
    // does not pass as a folder.
    EXPECT_TRUE(malformed.recentPhotos().isEmpty());
    EXPECT_TRUE(malformed.lastImportFolder().isEmpty());
}

TEST(SharedAppSettings, IsOneInstanceStoredUnderTheApplicationsName)
{
    AppSettings& shared = AppSettings::shared();
    EXPECT_EQ(&shared, &AppSettings::shared());
    // This store outlasts the test, so the current state is remembered here and written back at
    // the end.
    const bool wasExpanded = shared.isSectionExpanded(QStringLiteral("Vignette"));
    shared.setSectionExpanded(QStringLiteral("Vignette"), false);
    // QSettings objects on the same store in one process see each other's changes at once, so no
    // sync is needed before reading.
    QSettings store(AppSettings::storeFormat(), QSettings::UserScope, QStringLiteral("Grelworks"),
                    QStringLiteral("Grelworks"));
    EXPECT_EQ(store.value(AppSettings::collapsedSectionsKey).toStringList(), shared.sortedCollapsedSections());
    shared.setSectionExpanded(QStringLiteral("Vignette"), wasExpanded);
}

}  // namespace
}  // namespace grel
