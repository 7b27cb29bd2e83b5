/*
 * Turns adjustments into a small JSON file and back. Reading goes from the file's bytes through a
 * strict JSON reader to a tree of values, which is then checked for format name, version and
 * fields; a refusal travels back as a message in the result, while unknown names merely add
 * warnings. Writing formats the whole text first, puts it in a temporary file beside the target
 * and renames that over the target, so a failure on the way leaves the previous file as it was.
 * Both directions find fields through the adjustment table.
 */
#include "record/SettingsFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <variant>

namespace grel {

namespace {

std::string inQuotes(std::string_view text)
{
    return "\u201C" + std::string(text) + "\u201D";
}

// ---- A small JSON reader -------------------------------------------------------------
// Enough JSON for settings files, and strict: one value, nothing after it, nesting
// limited so that hostile input cannot exhaust the stack.

struct JsonValue;
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;  // in file order
using JsonArray = std::vector<JsonValue>;

// The containers sit behind unique_ptr because JsonValue is still incomplete where the variant
// names them. This also makes a value movable but not copyable, hence the moves throughout the
// reader.
struct JsonValue {
    // null, boolean, number (its text and whether it is finite), string, array, object
    struct Number {
        double value;
        // False for a number too large for a double; value is then 0 and must not be used, so
        // callers test this flag before they trust the number.
        bool finite;
    };
    std::variant<std::nullptr_t, bool, Number, std::string, std::unique_ptr<JsonArray>, std::unique_ptr<JsonObject>>
        data;
};

std::string_view kindOf(const JsonValue& value)
{
    // The cases follow the order of the variant's alternatives, so reordering those changes the
    // words used in messages.
    switch (value.data.index()) {
    case 0:
        return "null";
    case 1:
        return "a true or false";
    case 2:
        return "a number";
    case 3:
        return "a string";
    case 4:
        return "a list";
    default:
        return "an object";
    }
}

// A recursive-descent parser with a single cursor, at_, that moves forward and is not rewound.
// Each parse method starts on the first character of its construct and leaves the cursor just
// behind it. An empty optional means failure and is handed straight up to document(), with the
// reason already stored by fail().
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    // The whole text as one value; nothing, with error() set, when it is not JSON.
    std::optional<JsonValue> document()
    {
        skipSpace();
        std::optional<JsonValue> value = parseValue(0);
        if (!value)
            return std::nullopt;
        skipSpace();
        // Anything but white space after the value is refused, so two objects in a row do not pass
        // as the first one.
        if (at_ != text_.size())
            return fail("unexpected text after the end of the settings");
        return value;
    }

    const std::string& error() const { return error_; }

private:
    // The outermost value has depth 0 and each list or object adds 1, so a value at depth 64 is
    // still read and one at depth 65 is refused. The fields of a settings file sit at depth 2.
    static constexpr int maximumDepth = 64;

    // Returns nullopt so that a caller can write return fail(...) whatever its optional holds. The
    // first message wins, since it lies closest to the cause.
    std::nullopt_t fail(const std::string& what)
    {
        if (error_.empty()) {
            int line = 1;
            for (std::size_t i = 0; i < at_ && i < text_.size(); ++i)
                line += text_[i] == '\n';
            error_ = what + " (line " + std::to_string(line) + ")";
        }
        return std::nullopt;
    }

    void skipSpace()
    {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }

    bool consume(std::string_view word)
    {
        // substr clips at the end of the text, so a word that is cut short compares unequal
        // instead of reading past the end. The cursor moves only on a match.
        if (text_.substr(at_, word.size()) != word)
            return false;
        at_ += word.size();
        return true;
    }

    std::optional<JsonValue> parseValue(int depth)
    {
        if (depth > maximumDepth)
            return fail("the settings are nested too deeply");
        if (at_ >= text_.size())
            return fail("the settings end too early");
        // The first character decides the kind of value. White space has to be skipped by the
        // caller, because a space here is an unexpected character.
        const char c = text_[at_];
        if (c == '{')
            return parseObject(depth);
        if (c == '[')
            return parseArray(depth);
        if (c == '"') {
            std::optional<std::string> s = parseString();
            if (!s)
                return std::nullopt;
            return JsonValue{std::move(*s)};
        }
        // Matches just the letters: in truex the x is left over, and the caller refuses it as a
        // missing comma or as text after the end.
        if (consume("true"))
            return JsonValue{true};
        if (consume("false"))
            return JsonValue{false};
        if (consume("null"))
            return JsonValue{nullptr};
        if (c == '-' || (c >= '0' && c <= '9'))
            return parseNumber();
        return fail("unexpected character " + inQuotes(text_.substr(at_, 1)));
    }

    std::optional<JsonValue> parseNumber()
    {
        // JSON's grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
        const std::size_t start = at_;
        // Passes over a run of digits and reports whether there was at least one, which the
        // grammar demands after the point and in the exponent.
        auto digits = [&] {
            const std::size_t from = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
                ++at_;
            return at_ > from;
        };
        if (text_[at_] == '-')
            ++at_;
        // A leading zero stands alone. In 012 the number ends after the 0, and the 1 left behind
        // is refused by whoever called.
        if (at_ < text_.size() && text_[at_] == '0')
            ++at_;
        else if (!digits())
            return fail("a number is malformed");
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            if (!digits())
                return fail("a number is malformed");
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-'))
                ++at_;
            if (!digits())
                return fail("a number is malformed");
        }
        // The grammar is checked by hand first because from_chars is more lenient: it would also
        // take inf, nan or 1. as numbers. It ignores the locale, so the decimal separator is a
        // point everywhere.
        double value = 0;
        const char* first = text_.data() + start;
        const char* last = text_.data() + at_;
        const auto [stop, error] = std::from_chars(first, last, value);
        // Out of range: beyond the largest double it is kept as a number that is not
        // finite, so that the field it belongs to is named when it is refused; below
        // the smallest it is zero.
        if (error == std::errc::result_out_of_range)
            return JsonValue{JsonValue::Number{0, isTiny(std::string_view(first, last))}};
        // The conversion must use up precisely the characters the grammar accepted.
        if (error != std::errc() || stop != last)
            return fail("a number is malformed");
        return JsonValue{JsonValue::Number{value, std::isfinite(value)}};
    }

    // An out-of-range number with a negative exponent is merely below the smallest
    // double, which reads as zero.
    static bool isTiny(std::string_view number)
    {
        // Looks at the sign after the exponent letter: 1e-400 counts as tiny and reads as 0, while
        // 1e400 does not and becomes a number that is not finite.
        const std::size_t e = number.find_first_of("eE");
        return e != std::string_view::npos && e + 1 < number.size() && number[e + 1] == '-';
    }

    static void appendUtf8(std::string& out, std::uint32_t code)
    {
        // One to four bytes by the size of the code point, the lead byte carrying the top bits and
        // each further byte six more. U+20AC takes the three-byte branch and gives E2 82 AC.
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xC0 | (code >> 6));
            out += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += char(0xE0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        } else {
            out += char(0xF0 | (code >> 18));
            out += char(0x80 | ((code >> 12) & 0x3F));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        }
    }

    std::optional<std::uint32_t> hex4()
    {
        // The cursor never exceeds the size, so the subtraction cannot wrap around.
        if (text_.size() - at_ < 4)
            return fail("a \\u escape is cut short");
        std::uint32_t code = 0;
        // Parsing into an unsigned type rules out a minus sign, and the check on stop rejects a
        // group such as 12G4, where the conversion ends early.
        const auto [stop, error] = std::from_chars(text_.data() + at_, text_.data() + at_ + 4, code, 16);
        if (error != std::errc() || stop != text_.data() + at_ + 4)
            return fail("a \\u escape is malformed");
        at_ += 4;
        return code;
    }

    std::optional<std::string> parseString()
    {
        // Both callers have already seen the quote, so it is skipped without a test.
        ++at_;  // the opening quote
        std::string out;
        while (true) {
            if (at_ >= text_.size())
                return fail("a string is not closed");
            // Unsigned, because with a signed char the bytes of a non-ASCII character would be
            // negative and fall under the control character test below. Such bytes are copied
            // unchanged.
            const unsigned char c = static_cast<unsigned char>(text_[at_++]);
            if (c == '"')
                return out;
            if (c < 0x20)
                return fail("a string holds a control character");
            if (c != '\\') {
                out += char(c);
                continue;
            }
            if (at_ >= text_.size())
                return fail("a string is not closed");
            const char e = text_[at_++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                std::optional<std::uint32_t> code = hex4();
                if (!code)
                    return std::nullopt;
                // A character beyond U+FFFF is written as two escapes, a high half and then a low
                // half, each adding ten bits. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600. Either half alone is no character and is refused.
                if (*code >= 0xD800 && *code < 0xDC00) {
                    if (!consume("\\u"))
                        return fail("a \\u escape is an unpaired surrogate");
                    std::optional<std::uint32_t> low = hex4();
                    if (!low)
                        return std::nullopt;
                    if (*low < 0xDC00 || *low >= 0xE000)
                        return fail("a \\u escape is an unpaired surrogate");
                    *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
                } else if (*code >= 0xDC00 && *code < 0xE000) {
                    return fail("a \\u escape is an unpaired surrogate");
                }
                appendUtf8(out, *code);
                break;
            }
            default:
                return fail("a string holds an unknown escape");
            }
        }
    }

    std::optional<JsonValue> parseArray(int depth)
    {
        ++at_;
        auto array = std::make_unique<JsonArray>();
        skipSpace();
        // The empty list is handled before the loop, because the loop insists on an item. For the
        // same reason a comma directly before the closing bracket is an error.
        if (consume("]"))
            return JsonValue{std::move(array)};
        while (true) {
            skipSpace();
            std::optional<JsonValue> item = parseValue(depth + 1);
            if (!item)
                return std::nullopt;
            array->push_back(std::move(*item));
            skipSpace();
            if (consume("]"))
                return JsonValue{std::move(array)};
            if (!consume(","))
                return fail("a list is missing a comma or its closing bracket");
        }
    }

    std::optional<JsonValue> parseObject(int depth)
    {
        ++at_;
        auto object = std::make_unique<JsonObject>();
        skipSpace();
        if (consume("}"))
            return JsonValue{std::move(object)};
        while (true) {
            skipSpace();
            // Checked on every round, so a comma before the closing brace is refused as well.
            if (at_ >= text_.size() || text_[at_] != '"')
                return fail("an object's member has no quoted name");
            std::optional<std::string> name = parseString();
            if (!name)
                return std::nullopt;
            skipSpace();
            if (!consume(":"))
                return fail("the member " + inQuotes(*name) + " has no colon after its name");
            skipSpace();
            std::optional<JsonValue> value = parseValue(depth + 1);
            if (!value)
                return std::nullopt;
            // Members are appended without looking for repeats; parseSettings checks the objects
            // it uses with duplicateName.
            object->emplace_back(std::move(*name), std::move(*value));
            skipSpace();
            if (consume("}"))
                return JsonValue{std::move(object)};
            if (!consume(","))
                return fail("an object is missing a comma or its closing brace");
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::string error_;
};

// The member of `object` called `name`; several of one name are refused by the caller.
const JsonValue* member(const JsonObject& object, std::string_view name)
{
    for (const auto& [key, value] : object)
        if (key == name)
            return &value;
    return nullptr;
}

std::optional<std::string> duplicateName(const JsonObject& object)
{
    // The keys are views into the strings of object, which outlives the map. The name returned is
    // the one whose second occurrence comes first, and it is copied into the result.
    std::map<std::string_view, int> seen;
    for (const auto& entry : object)
        if (++seen[entry.first] == 2)
            return entry.first;
    return std::nullopt;
}

SettingsReading refused(std::string message)
{
    // Leaves adjustments empty, which is how readSettingsFile tells a refusal from a success.
    SettingsReading reading;
    reading.error = std::move(message);
    return reading;
}

// The shortest text that reads back as exactly `value`.
std::string shortest(double value)
{
    // The shortest form of a double needs at most 24 characters, so the result of to_chars is not
    // checked. It writes no terminating zero; the end comes from result.ptr. A value of 1.0
    // becomes 1.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

}  // namespace

SettingsReading parseSettings(std::string_view text)
{
    // A UTF-8 byte-order mark, as some editors write, is not part of the JSON.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    JsonReader reader(text);
    // The pointers taken below all lead into this tree, so it has to live until the function
    // returns.
    const std::optional<JsonValue> document = reader.document();
    if (!document)
        return refused("These are not Grelworks settings: " + reader.error() + ".");
    const auto* top = std::get_if<std::unique_ptr<JsonObject>>(&document->data);
    if (!top)
        return refused("These are not Grelworks settings: they are " + std::string(kindOf(*document)) +
                       ", not an object.");
    if (const auto name = duplicateName(**top))
        return refused("The settings name " + inQuotes(*name) + " more than once.");

    const JsonValue* format = member(**top, "format");
    // A missing member and one of the wrong type both end up as a null pointer, so one test covers
    // both. The version is handled the same way.
    const auto* formatText = format ? std::get_if<std::string>(&format->data) : nullptr;
    if (!formatText || *formatText != settingsFormatName)
        return refused("These are not Grelworks settings: " + inQuotes("format") + " must be " +
                       inQuotes(settingsFormatName) + ".");

    const JsonValue* version = member(**top, "version");
    const auto* versionNumber = version ? std::get_if<JsonValue::Number>(&version->data) : nullptr;
    if (!versionNumber)
        return refused("The settings have no " + inQuotes("version") + " number.");
    // Compared as a double, so a fractional version is refused rather than truncated. One too
    // large for a double is stored as 0, hence the separate test and the fixed words in place of
    // the number.
    if (versionNumber->value != settingsVersion || !versionNumber->finite)
        return refused("The settings are of version " +
                       (versionNumber->finite ? shortest(versionNumber->value) : std::string("(too large)")) +
                       "; this Grelworks reads version " + std::to_string(settingsVersion) + ".");

    const JsonValue* fields = member(**top, "adjustments");
    if (!fields)
        return refused("The settings have no " + inQuotes("adjustments") + ".");
    const auto* fieldObject = std::get_if<std::unique_ptr<JsonObject>>(&fields->data);
    if (!fieldObject)
        return refused(inQuotes("adjustments") + " must be an object, not " + std::string(kindOf(*fields)) + ".");
    if (const auto name = duplicateName(**fieldObject))
        return refused("The settings give the field " + inQuotes(*name) + " more than once.");

    // From here on unknown names cost a warning only, but a known field with a bad value still
    // refuses the whole text, and the warnings gathered so far are dropped with it.
    SettingsReading reading;
    for (const auto& [key, value] : **top)
        if (key != "format" && key != "version" && key != "adjustments")
            reading.warnings.push_back("The member " + inQuotes(key) + " is not known and was ignored.");

    // Begins with the defaults, so a field the text leaves out keeps its default: with contrast
    // 1.5 as the sole member, red stays 0.3.
    Adjustments adjustments;
    for (const auto& [key, value] : **fieldObject) {
        const AdjustmentField* field = findAdjustmentField(key);
        if (!field) {
            reading.warnings.push_back("The field " + inQuotes(key) + " is not known and was ignored.");
            continue;
        }
        const auto* number = std::get_if<JsonValue::Number>(&value.data);
        if (!number)
            return refused("The field " + inQuotes(key) + " must be a number, not " + std::string(kindOf(value)) +
                           ".");
        if (!number->finite)
            return refused("The field " + inQuotes(key) + " is too large to be a finite number.");
        // The slider range is not applied: a contrast of 5 is stored as 5 although the table's
        // maximum is 2.
        adjustments.*(field->member) = number->value;
    }
    reading.adjustments = adjustments;
    return reading;
}

std::string formatSettings(const Adjustments& adjustments)
{
    std::string text = "{\n  \"format\": \"";
    text += settingsFormatName;
    text += "\",\n  \"version\": " + std::to_string(settingsVersion) + ",\n  \"adjustments\": {\n";
    // Writes every field, even those at their default, so that a saved look does not depend on the
    // defaults of the program that reads it.
    for (std::size_t i = 0; i < adjustmentFields.size(); ++i) {
        const AdjustmentField& field = adjustmentFields[i];
        const double value = adjustments.*(field.member);
        // JSON has no notation for infinity or NaN. writeSettingsFile catches the exception and
        // returns its text as the error.
        if (!std::isfinite(value))
            throw std::invalid_argument("The field " + inQuotes(field.name) +
                                        " is not a finite number and cannot be saved.");
        text += "    \"";
        text += field.name;
        text += "\": " + shortest(value);
        // The last field gets no comma, which the reader above would refuse.
        text += i + 1 < adjustmentFields.size() ? ",\n" : "\n";
    }
    text += "  }\n}\n";
    return text;
}

SettingsReading readSettingsFile(const std::filesystem::path& file)
{
    // Settings are a few hundred bytes; anything much larger is not a settings file,
    // and is not read into memory whole.
    constexpr std::size_t largestFile = 1 << 20;
    std::error_code error;
    // Tested first because opening a folder as a stream can succeed on some platforms and fail
    // only on reading. An error in the test itself counts as not a folder, and the open below
    // reports the trouble.
    if (std::filesystem::is_directory(file, error))
        return refused(inQuotes(file.string()) + " is a folder, not a settings file.");
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return refused(inQuotes(file.string()) + " can't be read: " + std::strerror(errno) + ".");
    std::string text;
    char buffer[8192];
    // The last block is usually short, which makes read fail although bytes arrived; gcount picks
    // those up. An empty file skips the loop and is refused by the parser.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, std::size_t(in.gcount()));
        // Checked after each block, so at most one block beyond the limit is held in memory.
        if (text.size() > largestFile)
            return refused(inQuotes(file.string()) + " is too large to be a settings file.");
    }
    if (in.bad())
        return refused(inQuotes(file.string()) + " can't be read.");
    SettingsReading reading = parseSettings(text);
    // Puts the file's name before the parser's message, which knows only the text. Warnings are
    // passed on without it.
    if (!reading.adjustments)
        reading.error = inQuotes(file.string()) + ": " + reading.error;
    return reading;
}

std::optional<std::string> writeSettingsFile(const std::filesystem::path& file, const Adjustments& adjustments)
{
    std::string text;
    try {
        // Formatting comes before any file is touched, so a value that cannot be saved leaves
        // nothing behind on disk.
        text = formatSettings(adjustments);
    } catch (const std::invalid_argument& e) {
        return std::string(e.what());
    }
    // The temporary file must share the target's folder, since rename does not work across file
    // systems. A bare name such as look.json has an empty parent path, which stands for the
    // current folder.
    const std::filesystem::path folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    auto failure = [&](int error) {
        return inQuotes(file.string()) + " couldn't be saved: " + std::strerror(error) + ".";
    };
    std::random_device random;
    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = folder / ("." + file.filename().string() + "." + std::to_string(random()) + ".tmp");
        // O_EXCL makes the call fail if the name exists, so no other file is overwritten; a clash
        // leads to a new random name, and other errors end the attempt at once.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return failure(errno);
    }
    if (fd < 0)
        return failure(EEXIST);
    std::size_t written = 0;
    // write may take fewer bytes than offered, so the loop continues from where it stopped. An
    // interrupted call is repeated, and a result of 0 is treated as an I/O error so that the loop
    // cannot spin forever.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Saved before close and unlink, either of which may change errno.
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(temporary.c_str());
            return failure(error);
        }
        written += std::size_t(n);
    }
    // The data is flushed before the rename, so that the target's name does not come to stand for
    // contents that have not reached the disk. close runs even when fsync failed, and the earlier
    // error is the one reported.
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    const int closed = ::close(fd) == 0 ? 0 : errno;
    if (synced != 0 || closed != 0) {
        const int error = synced != 0 ? synced : closed;
        ::unlink(temporary.c_str());
        return failure(error);
    }
    // rename replaces an existing target in one step: whoever opens it gets either the old
    // settings or the new ones, not a mixture.
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return failure(error);
    }
    return std::nullopt;
}

}  // namespace grel
