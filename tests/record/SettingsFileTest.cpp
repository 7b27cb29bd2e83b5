/*
 * Checks the way of a look to a settings file and back: as text in memory, then as a file, then as
 * a named preset in a folder. Reading returns a record that is set only on success, with an error
 * or warnings beside it, while writing and saving return a message on failure and nothing on
 * success. So EXPECT_TRUE on a write means that it was refused. Tests that touch the disk each
 * make a Folder of their own; the one on the presets folder's place changes environment variables
 * of the whole process.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "record/Presets.h"
#include "record/SettingsFile.h"
#include "record/UserPresets.h"

namespace grel {
namespace {

namespace fs = std::filesystem;

// A new empty folder for one test, removed with all its contents when the object goes out of
// scope, also when an ASSERT leaves the test early.
class Folder {
public:
    Folder()
    {
        // mkdtemp writes the chosen name over the six X's, so it needs a string that can be
        // changed, and `path` is set only afterwards.
        std::string pattern = (fs::temp_directory_path() / "grel-settings-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~Folder()
    {
        // The error_code overloads don't report failures by throwing, which a destructor must not
        // do. The owner's rights are given back first, as a folder that can't be written to can't
        // be emptied.
        std::error_code ignored;
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

std::string fileText(const fs::path& file)
{
    // Binary, so the bytes are compared as they are on disk. A missing file gives an empty string.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& file, const std::string& text)
{
    // The stream is a temporary, closed at the end of the statement, so the text is in the file
    // before the next line reads it.
    std::ofstream(file, std::ios::binary) << text;
}

// Bit for bit: tells -0 from +0, which == does not.
void expectIdentical(const Adjustments& a, const Adjustments& b)
{
    for (const AdjustmentField& f : adjustmentFields)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.*f.member), std::bit_cast<std::uint64_t>(b.*f.member))
            << f.name << ": " << a.*f.member << " vs " << b.*f.member;
}

// Puts `members` in as raw text, unchecked, so that the cases below can hold broken JSON while the
// header around it stays valid.
std::string withAdjustments(const std::string& members)
{
    return R"({"format": "grelworks-settings", "version": 1, "adjustments": {)" + members + "}}";
}

TEST(SettingsFile, EveryValueSurvivesAWriteAndARead)
{
    std::vector<Adjustments> records{Adjustments{}, filmSimulations.back().look};
    // What Auto and hand-edited files can hold: beyond the slider ranges, signed zeros,
    // the extremes of the doubles, values one step from a short decimal.
    Adjustments odd;
    odd.blackPoint = 0.7312345678901234;
    odd.whitePoint = 0.31;
    odd.red = -0.0;
    // The smallest positive double; the next two lines take the largest one with either sign.
    odd.green = std::numeric_limits<double>::denorm_min();
    odd.blue = std::numeric_limits<double>::max();
    odd.contrast = -std::numeric_limits<double>::max();
    // One step above 0.1. Written with too few digits it would come back as 0.1; it takes
    // 0.10000000000000002 to tell them apart.
    odd.clarity = std::nextafter(0.1, 1.0);
    odd.fade = 1e-300;
    odd.grainSize = 123456789.0;
    records.push_back(odd);
    // The fixed seed gives the same 200 records on each run, so a failure can be repeated.
    std::mt19937_64 random(17);
    for (int i = 0; i < 200; ++i) {
        Adjustments r;
        for (const AdjustmentField& f : adjustmentFields) {
            double v;
            // Any 64 bits make a double, but those with all exponent bits set, one in 2048, are
            // infinities or NaNs, which JSON can't hold. They are drawn again.
            do
                v = std::bit_cast<double>(random());
            while (!std::isfinite(v));
            r.*f.member = v;
        }
        records.push_back(r);
    }
    for (const Adjustments& record : records) {
        const SettingsReading reading = parseSettings(formatSettings(record));
        // Must be fatal, since the record is dereferenced two lines below.
        ASSERT_TRUE(reading.adjustments) << reading.error;
        EXPECT_TRUE(reading.warnings.empty());
        expectIdentical(*reading.adjustments, record);
    }
}

TEST(SettingsFile, TheWrittenTextIsTheDocumentedJsonWithEveryFieldByName)
{
    const std::string text = formatSettings(Adjustments{});
    EXPECT_TRUE(text.starts_with("{\n  \"format\": \"grelworks-settings\",\n  \"version\": 1,\n  \"adjustments\": {\n"));
    // The first and the last field show the layout: four spaces of indent, a comma between fields
    // and none after the last.
    EXPECT_NE(text.find("    \"red\": 0.3,\n"), std::string::npos);
    EXPECT_NE(text.find("    \"hdrRadius\": 0.4\n  }\n}\n"), std::string::npos);
    for (const AdjustmentField& f : adjustmentFields)
        EXPECT_NE(text.find("\"" + std::string(f.name) + "\": "), std::string::npos) << f.name;
}

TEST(SettingsFile, MissingFieldsTakeDefaultsAndUnknownOnesAreWarnedAbout)
{
    const SettingsReading reading = parseSettings(
        R"({"format":"grelworks-settings","version":1,"comment":"mine","adjustments":{"contrast":1.25,"sepia":0.4}})");
    ASSERT_TRUE(reading.adjustments) << reading.error;
    Adjustments expected;
    expected.contrast = 1.25;
    EXPECT_EQ(*reading.adjustments, expected);
    // Unknown names are reported at both levels, beside the adjustments and inside them, in the
    // order in which they stand in the text.
    ASSERT_EQ(reading.warnings.size(), 2u);
    EXPECT_NE(reading.warnings[0].find("\u201Ccomment\u201D"), std::string::npos);
    EXPECT_NE(reading.warnings[1].find("\u201Csepia\u201D"), std::string::npos);

    // Whitespace, a byte-order mark, escapes and an empty record are all fine.
    const SettingsReading spaced = parseSettings("\xEF\xBB\xBF \r\n{ \"format\" : \"grelworks\\u002dsettings\" ,"
                                                 "\t\"version\" : 1.0e0 , \"adjustments\" : { } }\n");
    ASSERT_TRUE(spaced.adjustments) << spaced.error;
    EXPECT_EQ(*spaced.adjustments, Adjustments{});
}

TEST(SettingsFile, BadTextIsRefusedWithAMessageNamingWhatIsWrong)
{
    // Each text has one thing wrong, paired with the part of the message that must name it. Some
    // follow from how numbers are read: in 01 the number ends after the 0, so the 1 stands where a
    // comma should be. The 100000 brackets must be stopped by a limit on depth.
    const struct {
        std::string text;
        std::string named;  // a part of the message
    } cases[] = {
        {withAdjustments(R"("contrast": "1.2")"), "\u201Ccontrast\u201D must be a number, not a string"},
        {withAdjustments(R"("fade": null)"), "\u201Cfade\u201D must be a number, not null"},
        {withAdjustments(R"("red": true)"), "\u201Cred\u201D must be a number"},
        {withAdjustments(R"("green": [1])"), "\u201Cgreen\u201D must be a number, not a list"},
        {withAdjustments(R"("blue": 1e999)"), "\u201Cblue\u201D is too large"},
        {withAdjustments(R"("blue": -1e400)"), "\u201Cblue\u201D is too large"},
        {withAdjustments(R"("shadows": NaN)"), "unexpected character"},
        {withAdjustments(R"("shadows": Infinity)"), "unexpected character"},
        {withAdjustments(R"("shadows": 01)"), "missing a comma"},
        {withAdjustments(R"("shadows": .5)"), "unexpected character"},
        {withAdjustments(R"("red": 1, "red": 2)"), "\u201Cred\u201D more than once"},
        {R"({"format": "grelworks-settings", "version": 2, "adjustments": {}})", "version 2"},
        {R"({"format": "grelworks-settings", "version": "1", "adjustments": {}})", "no \u201Cversion\u201D"},
        {R"({"format": "grelworks-settings", "adjustments": {}})", "no \u201Cversion\u201D"},
        {R"({"format": "darktable-style", "version": 1, "adjustments": {}})", "\u201Cformat\u201D must be"},
        {R"({"version": 1, "adjustments": {}})", "\u201Cformat\u201D must be"},
        {R"({"format": "grelworks-settings", "version": 1})", "no \u201Cadjustments\u201D"},
        {R"({"format": "grelworks-settings", "version": 1, "adjustments": [0.3]})", "must be an object, not a list"},
        {"[1, 2]", "not an object"},
        {"", "end too early"},
        {"{\"format\": \"grelworks-settings\", \"version\": 1, \"adjustments\": {\"red\": 0.3", "missing a comma"},
        {"{\"format\": \"grelworks-\x01settings\"}", "control character"},
        {std::string(100000, '['), "nested too deeply"},
        {"{\"a\": \"\\ud800\"}", "unpaired surrogate"},
        {"{\"a\": 1} x", "unexpected text after"},
    };
    for (const auto& c : cases) {
        const SettingsReading reading = parseSettings(c.text);
        // Only the first 80 characters are shown, as one of the texts is 100000 long.
        EXPECT_FALSE(reading.adjustments) << c.text.substr(0, 80);
        EXPECT_NE(reading.error.find(c.named), std::string::npos) << c.text.substr(0, 80) << "\n -> " << reading.error;
    }
}

TEST(SettingsFile, ARecordThatJsonCannotHoldIsNotWritten)
{
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        Adjustments a;
        a.midtones = bad;
        try {
            formatSettings(a);
            // Reached only if formatSettings didn't throw. Another type of exception isn't caught
            // here and fails the test as well.
            ADD_FAILURE() << "written";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("\u201Cmidtones\u201D"), std::string::npos) << e.what();
        }
        Folder folder;
        // The same record that makes formatSettings throw gives a returned message here, and
        // leaves nothing in the folder, neither the file nor a temporary one.
        EXPECT_TRUE(writeSettingsFile(folder.path / "look.grelworks", a));
        EXPECT_TRUE(fs::is_empty(folder.path));
    }
}

TEST(SettingsFile, FilesAreWrittenWholeAndReadBackWithTheirNameInEveryComplaint)
{
    Folder folder;
    const fs::path file = folder.path / "look.grelworks";
    Adjustments look = filmSimulations[2].look;
    look.vignette = 0.42;
    EXPECT_EQ(writeSettingsFile(file, look), std::nullopt);
    EXPECT_EQ(fileText(file), formatSettings(look));
    EXPECT_EQ(readSettingsFile(file).adjustments, look);
    // Replacing leaves only the new file, no temporary one beside it.
    EXPECT_EQ(writeSettingsFile(file, Adjustments{}), std::nullopt);
    EXPECT_EQ(readSettingsFile(file).adjustments, Adjustments{});
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 1);

    // Writing a file doesn't create its folder; the message names the file that couldn't be saved.
    const std::optional<std::string> noFolder = writeSettingsFile(folder.path / "missing" / "a.grelworks", look);
    ASSERT_TRUE(noFolder);
    EXPECT_NE(noFolder->find("a.grelworks\u201D couldn't be saved"), std::string::npos) << *noFolder;

    // The first 60 characters end inside the name "adjustments", so the text breaks off in the
    // middle of a string.
    writeText(folder.path / "cut.grelworks", formatSettings(look).substr(0, 60));
    // Bytes that are not text. The length 4 and the count of zeros are given because a zero byte
    // would end a plain C string.
    writeText(folder.path / "photo.grelworks", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(3000, '\0'));
    // Besides the two files just written, a file that doesn't exist and the folder itself. All
    // four complaints must hold the full path.
    for (const fs::path& bad : {folder.path / "cut.grelworks", folder.path / "photo.grelworks",
                                folder.path / "none.grelworks", folder.path}) {
        const SettingsReading reading = readSettingsFile(bad);
        EXPECT_FALSE(reading.adjustments);
        EXPECT_NE(reading.error.find(bad.string()), std::string::npos) << reading.error;
    }
}

TEST(UserPresets, SavedLooksAreListedByNameAndBadNamesRefused)
{
    Folder home;
    const fs::path folder = home.path / "Grelworks" / "presets";
    // Nothing in this test creates the folder. Loading from it gives an empty list and no error,
    // and the saves below must work all the same.
    EXPECT_TRUE(loadUserPresets(folder).empty());
    Adjustments warm;
    warm.red = 0.6;
    EXPECT_EQ(saveUserPreset(folder, "Warm skin", warm), std::nullopt);
    EXPECT_EQ(saveUserPreset(folder, "Árvíztűrő 2", Adjustments{}), std::nullopt);
    EXPECT_EQ(saveUserPreset(folder, "Contrasty", filmSimulations[0].look), std::nullopt);
    writeText(folder / "broken.grelworks", "{");
    writeText(folder / "notes.txt", "not a preset");
    std::vector<std::string> skipped;
    const std::vector<UserPreset> presets = loadUserPresets(folder, &skipped);
    // The two extra files are treated differently: broken.grelworks is left out and reported,
    // while notes.txt has another extension and is passed over in silence.
    ASSERT_EQ(presets.size(), 3u);
    EXPECT_EQ(presets[0].name, "Contrasty");
    EXPECT_EQ(presets[1].name, "Warm skin");
    EXPECT_EQ(presets[1].look, warm);
    // Last although it was saved second. This fits an order by bytes, where the first byte of Á,
    // 0xC3, comes after all the ASCII letters.
    EXPECT_EQ(presets[2].name, "Árvíztűrő 2");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_NE(skipped[0].find("broken.grelworks"), std::string::npos);

    // Empty, blank, with a slash, or starting with a dot: each is refused by the check on names
    // and also by saving, so a caller who skips the check can't write such a file.
    for (const char* bad : {"", "  ", "../escape", "a/b", ".hidden"}) {
        EXPECT_TRUE(presetNameProblem(bad)) << bad;
        EXPECT_TRUE(saveUserPreset(folder, bad, warm)) << bad;
    }
    // With ".grelworks" added this makes 260 bytes, more than the 255 that common Linux file
    // systems allow in a name.
    EXPECT_TRUE(presetNameProblem(std::string(250, 'x')));
    // The place where "../escape" would have ended up, one folder above the presets.
    EXPECT_FALSE(fs::exists(home.path / "Grelworks" / "escape.grelworks"));
}

TEST(UserPresets, TheFolderFollowsTheXdgConfigHome)
{
    // Copied into a string because a later setenv can invalidate the pointer that getenv returned.
    // The flag is needed as well, since the copy can't tell an unset variable from an empty one.
    const std::string savedConfig = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
    const bool hadConfig = getenv("XDG_CONFIG_HOME") != nullptr;
    setenv("XDG_CONFIG_HOME", "/tmp/conf", 1);
    EXPECT_EQ(userPresetsFolder(), fs::path("/tmp/conf/Grelworks/presets"));
    // The XDG rules say that a relative path here is to be ignored, so the folder falls back to
    // .config under HOME.
    setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    setenv("HOME", "/home/ann", 1);
    EXPECT_EQ(userPresetsFolder(), fs::path("/home/ann/.config/Grelworks/presets"));
    if (hadConfig)
        setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace grel
