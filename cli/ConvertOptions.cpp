/*
 * Turns the command line into one ConvertOptions and supplies the texts for help and for the list
 * of films, filters and fields. parseOptions first runs through the options and only notes most
 * choices, then builds the adjustments from them in a fixed order, and last settles where the
 * output goes and in which format. Small helpers above it each turn one option's text into a
 * value, and a text they refuse leaves as a UsageError that quotes it. Settings files and the
 * user's presets are read while parsing, but no photo is opened. getopt keeps its position in
 * global variables, so two calls must not run at the same time.
 */
#include "cli/ConvertOptions.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "cli/Quoting.h"
#include "record/Presets.h"
#include "record/SettingsFile.h"
#include "record/UserPresets.h"
#include "render/ThreadPool.h"

namespace grel::convert {

namespace fs = std::filesystem;

namespace {

std::string lowercase(std::string text)
{
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char holds for bytes above 127 where char is signed.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Every name starts with its own line break, so the result can follow a heading that ends in a
// colon, and an empty range gives an empty string. `name` may return a string or a string_view.
template <typename Range, typename Name>
std::string namesOf(const Range& range, Name name)
{
    std::string text;
    for (const auto& item : range)
        text += "\n  " + std::string(name(item));
    return text;
}

// Serves both -f and file extensions, which come without their dot. Upper and lower case count as
// the same, so "JPG" is jpeg; for an unknown name the caller words the error.
std::optional<FileType> formatNamed(const std::string& name)
{
    const std::string n = lowercase(name);
    if (n == "jpeg" || n == "jpg")
        return FileType::jpeg;
    if (n == "png")
        return FileType::png;
    if (n == "tiff" || n == "tif")
        return FileType::tiff;
    return std::nullopt;
}

// The whole text must be one finite number, written the C way whatever the locale.
std::optional<double> number(std::string_view text)
{
    double value = 0;
    // Taken before a plus sign is stripped: remove_prefix moves only the start, so `end` stays
    // right. from_chars itself refuses a leading plus.
    const char* end = text.data() + text.size();
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // "1.2" is accepted, while "1.2x" and "1,2" stop before the end of the text and are refused.
    // The isfinite test is needed because from_chars also reads "inf" and "nan". A lone "+" is
    // empty by now.
    if (text.empty() || error != std::errc() || stop != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

int jobCount(const char* text)
{
    int value = 0;
    const std::string_view t(text);
    const auto [stop, error] = std::from_chars(t.data(), t.data() + t.size(), value);
    // Refuses "0", "-2", "4x" and a number too large for an int, which from_chars reports as an
    // error. Unlike in number(), a leading plus is refused too.
    if (t.empty() || error != std::errc() || stop != t.data() + t.size() || value < 1)
        throw UsageError("-j/--jobs needs a whole number of at least 1, not " + inQuotes(t) + ".");
    return value;
}

// One --set as parsed, not yet checked against the field's range: --allow-out-of-range may still
// follow it on the command line.
struct FieldSetting {
    const AdjustmentField* field;
    double value;
    std::string text;  // as written, for messages
};

// Two decimals, the same as in listText, so the limits in an error message read like those in
// --list.
std::string rangeNumber(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

FieldSetting fieldSetting(std::string_view text)
{
    // Splits at the first equals sign: "contrast=1.2" gives the name "contrast" and the value
    // "1.2". A second one would land in the value, which number() then refuses.
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos)
        throw UsageError("--set needs FIELD=VALUE, for example --set contrast=1.2; got " + inQuotes(text) + ".");
    const std::string_view name = text.substr(0, equals);
    const std::string_view valueText = text.substr(equals + 1);
    const AdjustmentField* field = findAdjustmentField(name);
    if (!field)
        throw UsageError("There is no field called " + inQuotes(name) + ". The fields are:" +
                         namesOf(adjustmentFields, [](const AdjustmentField& f) { return f.name; }));
    const std::optional<double> value = number(valueText);
    if (!value)
        throw UsageError(inQuotes(valueText) + " is not a number (in --set " + std::string(text) + ").");
    return {field, *value, std::string(text)};
}

// The sliders' range holds every value the look was made for; beyond it a value is
// most likely a typing slip (contrast=12 for 1.2).
void checkRange(const FieldSetting& s)
{
    const AdjustmentField& f = *s.field;
    // Both limits are themselves allowed. A NaN would slip through these comparisons, but number()
    // has already refused it.
    if (s.value < f.minimum || s.value > f.maximum)
        throw UsageError("--set " + s.text + " is outside the range of " + std::string(f.name) + ", " +
                         rangeNumber(f.minimum) + " to " + rangeNumber(f.maximum) +
                         " (see --list); add --allow-out-of-range to use it anyway.");
}

std::optional<FileType> formatOfExtension(const fs::path& file)
{
    // extension() includes the dot, hence the substr(1) below. A name without an extension, such
    // as "out" or ".jpg" (a hidden file's whole name), gives nothing and leaves the choice to the
    // caller; "out." has the extension "." and is refused.
    const std::string extension = file.extension().string();
    if (extension.empty())
        return std::nullopt;
    const std::optional<FileType> type = formatNamed(extension.substr(1));
    if (!type)
        throw UsageError("The output's extension " + inQuotes(extension) +
                         " is not one of .jpg, .jpeg, .png, .tif, .tiff; choose a format with -f.");
    return type;
}

// A film by name: one of ours, else one of the user's presets (a whole record).
struct ChosenFilm {
    // Exactly one of the two is set by filmNamed. parseOptions relies on it: when `film` is null
    // it reads `userLook` without a test.
    const FilmSimulation* film = nullptr;
    std::optional<Adjustments> userLook;
};

std::string filmNames()
{
    std::string names = namesOf(filmSimulations, [](const FilmSimulation& f) { return f.name; });
    if (const std::optional<fs::path> folder = userPresetsFolder())
        names += namesOf(loadUserPresets(*folder), [](const UserPreset& p) { return p.name; });
    return names;
}

ChosenFilm filmNamed(const std::string& name)
{
    // Our own films are searched first, so a user's preset with the same name can't be reached by
    // --film.
    if (const FilmSimulation* film = findFilmSimulation(name))
        return {film, std::nullopt};
    const std::optional<fs::path> folder = userPresetsFolder();
    std::error_code error;
    // The name is checked before it becomes part of a file's path. With the error_code, a failing
    // exists() counts as no such preset and ends in the list of films instead of a filesystem
    // exception.
    if (folder && !presetNameProblem(name) && fs::exists(userPresetFile(*folder, name), error)) {
        // A preset that exists but can't be read gets the reader's own reason, not the message
        // that there is no such film.
        SettingsReading reading = readSettingsFile(userPresetFile(*folder, name));
        if (!reading.adjustments)
            throw UsageError("The preset " + inQuotes(name) + " can't be used: " + reading.error);
        return {nullptr, reading.adjustments};
    }
    throw UsageError("There is no film called " + inQuotes(name) + ". The films are:" +
                     filmNames());
}

int depthOf(const char* text)
{
    const std::string_view t(text);
    if (t == "8")
        return 8;
    if (t == "16")
        return 16;
    throw UsageError("--depth takes 8 or 16, not " + inQuotes(t) + ".");
}

// How the user wrote an option that getopt reports by its value.
std::string optionName(int value, const option* longOptions)
{
    // The table ends at the row with a null name. Values below 256 are short option letters, so
    // 'o' gives "-o/--output", while `film` gives "--film".
    for (const option* o = longOptions; o->name; ++o)
        if (o->val == value)
            return value < 256 ? std::string("-") + char(value) + "/--" + o->name : std::string("--") + o->name;
    return std::string("-") + char(value);
}

}  // namespace

std::string extensionFor(FileType type)
{
    // The result has no dot, and formatNamed accepts each of these names. The jpeg case leaves the
    // switch so that the function ends in a return whatever the value.
    switch (type) {
    case FileType::png:
        return "png";
    case FileType::tiff:
        return "tif";
    case FileType::jpeg:
        break;
    }
    return "jpg";
}

ConvertOptions parseOptions(int argc, char** argv)
{
    // Numbering starts at 256, above every character code, so a long-only option can't be mistaken
    // for a short option's letter. optionName depends on this limit too.
    enum LongOnly {
        film = 256, filter, set, autoOption, list, version, verbose, overwrite, convertProfiles, allowOutOfRange,
        allowDamaged, settingsFile, depth, grey
    };
    // getopt_long returns the last column, which the switch below matches. Both spellings of grey
    // share one value, and the row of nulls ends the table for getopt and for optionName.
    static const option longOptions[] = {
        {"output", required_argument, nullptr, 'o'},  {"format", required_argument, nullptr, 'f'},
        {"jobs", required_argument, nullptr, 'j'},    {"film", required_argument, nullptr, film},
        {"filter", required_argument, nullptr, filter}, {"set", required_argument, nullptr, set},
        {"auto", no_argument, nullptr, autoOption},   {"list", no_argument, nullptr, list},
        {"help", no_argument, nullptr, 'h'},          {"version", no_argument, nullptr, version},
        {"verbose", no_argument, nullptr, verbose},   {"overwrite", no_argument, nullptr, overwrite},
        {"convert-profiles", no_argument, nullptr, convertProfiles},
        {"quiet", no_argument, nullptr, 'q'},         {"recursive", no_argument, nullptr, 'r'},
        {"allow-out-of-range", no_argument, nullptr, allowOutOfRange},
        {"allow-damaged", no_argument, nullptr, allowDamaged},
        {"settings", required_argument, nullptr, settingsFile}, {"depth", required_argument, nullptr, depth},
        {"grey", no_argument, nullptr, grey},          {"gray", no_argument, nullptr, grey},
        {nullptr, 0, nullptr, 0}};

    ConvertOptions options;
    options.jobs = detail::availableCores();
    // These hold the choices until all options are read, which makes their order on the command
    // line irrelevant. Of a repeated --settings, --film or --filter the last one counts, while
    // every --set is kept.
    std::optional<fs::path> chosenSettings;
    std::optional<ChosenFilm> chosenFilm;
    const FilterPreset* chosenFilter = nullptr;
    std::optional<FileType> format;
    std::vector<FieldSetting> settings;

    opterr = 0;  // our own messages, not getopt's
    // 0 rather than 1: glibc then also forgets where it was inside a cluster of short
    // options ("-Zo"), which would otherwise point into an earlier call's words.
    optind = 0;
    for (;;) {
        // The leading colon makes getopt return ':' for a missing value instead of the '?' it
        // gives for an unknown option. A lone "-" is no option to getopt, so it ends up among the
        // inputs.
        const int c = getopt_long(argc, argv, ":o:f:j:hqr", longOptions, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'o':
            if (*optarg == '\0')
                throw UsageError("-o/--output needs a file or folder name, not an empty one.");
            options.output = fs::path(optarg);
            break;
        case 'f':
            format = formatNamed(optarg);
            if (!format)
                throw UsageError("-f/--format takes jpeg, png or tiff, not " + inQuotes(optarg) + ".");
            break;
        case 'j':
            options.jobs = jobCount(optarg);
            break;
        case settingsFile:
            chosenSettings = fs::path(optarg);
            break;
        case film:
            // The film is looked up, and a preset's file read, at once, so a wrong name is
            // reported even when --help is also given.
            chosenFilm = filmNamed(optarg);
            break;
        case depth:
            options.exportOptions.bitsPerComponent = depthOf(optarg);
            break;
        case grey:
            options.exportOptions.grey = true;
            break;
        case filter:
            chosenFilter = findFilterPreset(optarg);
            if (!chosenFilter)
                throw UsageError("There is no filter called " + inQuotes(optarg) + ". The filters are:" +
                                 namesOf(filterPresets, [](const FilterPreset& f) { return f.name; }));
            break;
        case set:
            settings.push_back(fieldSetting(optarg));
            break;
        case autoOption:
            // Only noted here: the points depend on the photo, so convertFile works them out for
            // each one, on top of the adjustments built below.
            options.autoLevels = true;
            break;
        case list:
            // Parsing goes on after --list, --help and --version: the last of them wins, and a bad
            // option further on still throws.
            options.action = ConvertOptions::Action::list;
            break;
        case 'h':
            options.action = ConvertOptions::Action::help;
            break;
        case 'q':
            options.quiet = true;
            break;
        case 'r':
            options.recursive = true;
            break;
        case allowOutOfRange:
            options.allowOutOfRange = true;
            break;
        case allowDamaged:
            options.allowDamaged = true;
            break;
        case version:
            options.action = ConvertOptions::Action::version;
            break;
        case verbose:
            options.verbose = true;
            break;
        case convertProfiles:
            options.convertProfiles = true;
            break;
        case overwrite:
            options.overwrite = true;
            break;
        case ':':
            // optopt holds the value of the option that lacks its argument, for a long option the
            // one from its table row.
            throw UsageError(optionName(optopt, longOptions) + " needs a value.");
        default:
            // For an unknown short option optopt is its letter. For an unknown long one it is 0,
            // and the word is taken from argv, just before the place getopt has reached.
            throw UsageError("Unknown option " +
                             inQuotes(optopt != 0 ? std::string("-") + char(optopt) : std::string(argv[optind - 1])) +
                             "; see --help.");
        }
    }
    // By default glibc's getopt moves the words that are not options to the end of argv, so inputs
    // may stand between options and still be found here.
    for (int i = optind; i < argc; ++i)
        options.inputs.emplace_back(argv[i]);

    // Help, list and version need no inputs, so they leave before the checks that a conversion
    // must pass.
    if (options.action != ConvertOptions::Action::convert)
        return options;
    if (options.inputs.empty())
        throw UsageError("No input files; see --help.");

    if (chosenSettings) {
        SettingsReading reading = readSettingsFile(*chosenSettings);
        if (!reading.adjustments)
            throw UsageError(reading.error);
        options.adjustments = *reading.adjustments;
        // Warnings don't stop the conversion; each is kept with the name of the settings file in
        // front.
        for (const std::string& warning : reading.warnings)
            options.warnings.push_back(inQuotes(chosenSettings->string()) + ": " + warning);
    }
    // One of our films is merged into the adjustments so far, whereas a user's preset replaces the
    // whole record, including all that --settings gave.
    if (chosenFilm && chosenFilm->film)
        options.adjustments = mergedFilmLook(options.adjustments, *chosenFilm->film);
    else if (chosenFilm)
        options.adjustments = *chosenFilm->userLook;
    if (chosenFilter)
        options.adjustments = applyingFilter(options.adjustments, *chosenFilter);
    for (const FieldSetting& s : settings) {
        // Checked only now, when it is known whether --allow-out-of-range was given anywhere on
        // the line.
        if (!options.allowOutOfRange)
            checkRange(s);
        // Written through the field's pointer to member, in the order given: after --set
        // contrast=1.2 --set contrast=1.4 the contrast is 1.4.
        options.adjustments.*(s.field->member) = s.value;
    }

    const auto standardInputs = std::count(options.inputs.begin(), options.inputs.end(), standardStream);
    if (standardInputs > 1)
        throw UsageError("Standard input (-) can be read only once.");
    if (standardInputs == 1) {
        // Without this test the program would sit waiting for someone to type a photo.
        if (::isatty(STDIN_FILENO))
            throw UsageError("Standard input is a terminal; pipe a photo in, as in: grelworks-convert -o out.jpg - < photo.jpg");
        if (!options.output)
            throw UsageError("A photo read from standard input (-) needs -o: a file, a folder, or - for standard output.");
    }
    // Several inputs, or a folder's images, need a folder to go into.
    const bool severalFiles =
        options.inputs.size() > 1 ||
        (options.recursive && std::any_of(options.inputs.begin(), options.inputs.end(),
                                          [](const fs::path& input) { return fs::is_directory(input); }));
    // Without -o the optional is empty and compares unequal, so the branch is skipped. A single
    // folder given with -r already counts as several files, however many images it holds.
    if (options.output == standardStream) {
        if (severalFiles)
            throw UsageError("Only one picture can be written to standard output (-o -).");
        if (::isatty(STDOUT_FILENO))
            throw UsageError("Standard output is a terminal; redirect it to a file or a pipe, as in: "
                             "grelworks-convert -o - photo.jpg > out.jpg");
        // Standard output has no extension to go by, so only -f can choose something other than
        // JPEG.
        options.format = format.value_or(FileType::jpeg);
        return options;
    }
    // "out/" is a folder even before it exists, and convertFile makes it when needed. "out" is one
    // only if that folder is already there; otherwise it names the output file.
    options.outputIsFolder = options.output && (fs::is_directory(*options.output) || options.output->string().ends_with('/'));
    if (options.output && !options.outputIsFolder) {
        if (severalFiles)
            throw UsageError("With several inputs, -o must name a folder (an existing one, or a new one written with "
                             "a trailing slash, as in -o out/); " +
                             inQuotes(options.output->string()) + " is not one.");
        // The extension is looked at only without -f. With -f png -o a.jpg, a PNG is written under
        // the name a.jpg, and an extension we don't know is no error.
        if (!format)
            format = formatOfExtension(*options.output);
    }
    options.format = format.value_or(FileType::jpeg);
    // Has to wait until the format is settled: --depth 16 -o out.tif passes because the extension
    // chose TIFF, while --depth 16 with neither -f nor -o falls back to JPEG and is refused.
    if (options.format == FileType::jpeg && options.exportOptions.bitsPerComponent == 16)
        throw UsageError("JPEG holds 8 bits per component; for --depth 16 choose -f png or -f tiff.");
    return options;
}

std::string helpText()
{
    // A raw string, printed as it stands. Nothing ties it to longOptions or to the defaults in
    // parseOptions, so a change there has to be made here by hand.
    return R"(Usage: grelworks-convert [OPTION]... INPUT...
Converts colour photos to black and white with the Grelworks engine.
An INPUT is a photo, a folder (with -r), or - for standard input.

  -o, --output PATH    the output file (one input), or a folder for any number of
                       inputs (made when written with a trailing slash: -o out/),
                       or - for standard output; without it each output goes next
                       to its input, named INPUT-NAME-grel.jpg (or .png, .tif)
  -f, --format FORMAT  jpeg, png or tiff; default: from the output file's extension,
                       else jpeg
  -r, --recursive      convert every image in the folders given, keeping their
                       structure under -o's folder; hidden files and our own
                       outputs (*-grel.*) are left out
      --settings FILE  start from the settings in FILE (a .grelworks file saved by
                       the app's File > Save Settings...)
      --film NAME      then apply a film simulation, or one of your own presets,
                       which sets every field (see --list)
      --filter NAME    then apply a colour filter (see --list)
      --set FIELD=VALUE
                       then set one field of the record, e.g. --set contrast=1.2;
                       may be repeated; the value must be in the field's range
      --allow-out-of-range
                       accept --set values outside the fields' ranges
      --auto           then set the black and white points as the Auto button does
      --depth 8|16     bits per component of PNG and TIFF files (default 8); 16 keeps
                       the tones of a 16-bit source
      --grey           write one grey channel instead of RGB: a third of the size
  -j, --jobs N         files converted at once (default: the cores it may run on)
      --overwrite      replace existing output files (input files are never
                       replaced); without it they are skipped
      --convert-profiles
                       convert photos with an embedded colour profile other than
                       sRGB (Display P3, Adobe RGB, ...) to sRGB before converting
                       them to black and white; without it values are used as stored
      --allow-damaged  convert what can be read of a damaged photo (one cut short or
                       with corrupt data), with a warning; without it such a photo
                       is not converted
  -q, --quiet          print only errors and warnings
      --verbose        show libvips's own warnings
      --list           list the films, the filters and the fields with their ranges
  -h, --help           show this help
      --version        show the version

The settings are built in this order, whatever the order of the options: --settings,
--film, --filter, each --set, --auto.

Exit status: 0 when every file was converted or skipped, 1 when some failed,
2 for a bad command line.
)";
}

// Built from the same tables that --film, --filter and --set search, so a new entry in them shows
// up here by itself.
std::string listText()
{
    std::string text = "Films (--film):";
    text += namesOf(filmSimulations, [](const FilmSimulation& f) { return f.name; });
    // Where no presets folder is known the section is left out; a known folder without presets
    // still gets its heading and a hint.
    if (const std::optional<fs::path> folder = userPresetsFolder()) {
        const std::vector<UserPreset> presets = loadUserPresets(*folder);
        text += "\n\nYour presets (--film), in " + folder->string() + ":";
        text += presets.empty() ? std::string("\n  (none yet: save one with Film > Save as Preset... in the app)")
                                : namesOf(presets, [](const UserPreset& p) { return p.name; });
    }
    text += "\n\nFilters (--filter):";
    text += namesOf(filterPresets, [](const FilterPreset& f) { return f.name; });
    text += "\n\nFields (--set FIELD=VALUE):\n";
    char line[160];
    // The widths 14 and 8 match those of the rows below, which keeps the headings over their
    // columns.
    std::snprintf(line, sizeof line, "  %-14s %8s   %s\n", "FIELD", "DEFAULT", "RANGE");
    text += line;
    for (const AdjustmentField& f : adjustmentFields) {
        // The names are string views, which need not end in a null, so each is passed as a length
        // and a pointer, and the length must be an int. snprintf cuts a row that would not fit in
        // `line`, and its line break would go with the rest.
        std::snprintf(line, sizeof line, "  %-14.*s %8.2f   %.2f to %.2f   (%.*s: %.*s)\n", int(f.name.size()),
                      f.name.data(), f.defaultValue, f.minimum, f.maximum, int(f.section.size()), f.section.data(),
                      int(f.label.size()), f.label.data());
        text += line;
    }
    return text;
}

}  // namespace grel::convert
