#include "render/Export.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <lcms2.h>
#include <vips/vips8>

#include "render/JpegBands.h"
#include "render/Loading.h"
#include "render/Metadata.h"
#include "render/Nodes.h"
#include "render/PixelMemory.h"
#include "render/Renderer.h"
#include "render/RowStream.h"
#include "render/SourceNode.h"
#include "render/ThreadPool.h"
#include "render/Vips.h"

namespace grel {

const char* ExportError::what() const noexcept
{
    switch (case_) {
    case unreadableSource:
        return "The original image could not be read.";
    case unsupportedType:
        return "That file format isn't supported for export.";
    }
    return "The export failed.";
}

namespace Renderer {

namespace {

namespace fs = std::filesystem;

std::string inQuotes(const fs::path& path)
{
    return "\u201C" + path.string() + "\u201D";
}

fs::path folderOf(const fs::path& destination)
{
    fs::path folder = destination.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// What went wrong with the destination, in words that name the file or folder.
std::string describeFileError(int error, const fs::path& destination)
{
    const fs::path folder = folderOf(destination);
    switch (error) {
    case ENOENT:
        return "The folder " + inQuotes(folder) + " doesn't exist.";
    case ENOTDIR:
        return "The folder " + inQuotes(folder) + " doesn't exist: part of its path is a file.";
    case EACCES:
    case EPERM:
        return "You don't have permission to save " + inQuotes(destination.filename()) + " in the folder " +
               inQuotes(folder) + ".";
    case EROFS:
        return "The folder " + inQuotes(folder) + " is on a read-only volume.";
    case ENOSPC:
    case EDQUOT:
        return "There isn't enough space to save " + inQuotes(destination) + ".";
    case EFBIG:
        return "The file " + inQuotes(destination) + " couldn't be written: it would be too large.";
    case EISDIR:
        return "The file " + inQuotes(destination) + " couldn't be written: a folder of that name is in the way.";
    default:
        return "The file " + inQuotes(destination) + " couldn't be written: " + std::strerror(error) + ".";
    }
}

// The writer's complaint in the user's terms, for failures other than the file's own
// writes (those are described from their errno).
std::string describeWriterFailure(const std::string& libraryText, const fs::path& destination)
{
    std::string reason = libraryText.substr(0, libraryText.find('\n'));
    if (saysOutOfMemory(libraryText))
        reason = detail::notEnoughMemory;
    if (reason.empty())
        reason = "the writer failed";
    return "The file " + inQuotes(destination) + " couldn't be written: " + reason + ".";
}

std::string existsMessage(const fs::path& destination)
{
    return inQuotes(destination) + " already exists.";
}

// Only a regular file may be replaced: a device, pipe or socket would itself be
// replaced by a plain file (root may rename over /dev/null), and a folder cannot be.
// A name that does not exist, or a link to nowhere, is a new file.
void refuseSpecialDestination(const fs::path& destination)
{
    struct stat status {};
    if (::stat(destination.c_str(), &status) != 0 || S_ISREG(status.st_mode))
        return;
    if (S_ISDIR(status.st_mode))
        throw WriteError(describeFileError(EISDIR, destination));
    const char* kind = S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode) ? "a device"
                       : S_ISFIFO(status.st_mode)                         ? "a named pipe"
                       : S_ISSOCK(status.st_mode)                         ? "a socket"
                                                                          : "a special file";
    throw WriteError("The file " + inQuotes(destination) + " couldn't be written: it is " + kind +
                     ", and exports are written only to regular files.");
}

// The temporary files being written at this moment, kept where a signal handler can
// read them without locks or allocation.
class UnfinishedFiles {
public:
    static constexpr int capacity = 64;

    // Names `path` for a file about to be made, so that an end at any moment from now
    // on removes it; the slot, or -1 when all are taken or the path is too long. Until
    // `made()`, an end waits for the file's creation to finish (or fail) before it
    // removes the files named. (An end between a failed creation and `remove` removes
    // what stood at that name: another of these temporary names, by its random part.)
    // False in `proceed` when the program has begun to end: nothing is to be made.
    int reserve(const fs::path& path, bool& proceed) noexcept
    {
        making_.fetch_add(1);
        proceed = !ending_.load();
        return proceed ? add(path) : -1;
    }
    void made() noexcept { making_.fetch_sub(1); }

    void remove(int slot) noexcept
    {
        if (slot < 0)
            return;
        slots_[slot].named.store(false);
        slots_[slot].taken.store(false);
    }

    void unlinkAll() noexcept
    {
        ending_.store(true);
        // A creation under way on another thread finishes in microseconds; one on
        // this thread (the signal came in the middle of it) never does, and its file is
        // named already.
        for (int wait = 0; wait < 200 && making_.load() > 0; ++wait) {
            const timespec millisecond{0, 1000000};
            ::nanosleep(&millisecond, nullptr);
        }
        for (Slot& slot : slots_)
            if (slot.named.load())
                ::unlink(slot.path);
    }

private:
    int add(const fs::path& path) noexcept
    {
        const std::string& text = path.native();
        if (text.size() >= sizeof(Slot::path))
            return -1;
        for (int i = 0; i < capacity; ++i) {
            bool expected = false;
            if (slots_[i].taken.compare_exchange_strong(expected, true)) {
                std::memcpy(slots_[i].path, text.c_str(), text.size() + 1);
                slots_[i].named.store(true);
                return i;
            }
        }
        return -1;
    }

    struct Slot {
        std::atomic<bool> taken{false};
        std::atomic<bool> named{false};
        char path[4096];
    };
    Slot slots_[capacity];
    std::atomic<bool> ending_{false};
    std::atomic<int> making_{0};  // files named and being created
};

UnfinishedFiles unfinishedFiles;

// The temporary file's name in `folder`: ".NAME.xxxxxxxx.tmp", with NAME cut short
// (at a character boundary) where the whole would be longer than the folder allows.
// Only the random part has to make it unique.
std::string temporaryName(const fs::path& folder, const std::string& name, std::string_view random)
{
    constexpr std::size_t added = 1 + 1 + 8 + 4;  // "." NAME "." random ".tmp"
    const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    const std::size_t limit = longest > 0 ? std::size_t(longest) : 255;
    std::size_t kept = name.size();
    if (kept + added > limit) {
        kept = limit > added ? limit - added : 0;
        while (kept > 0 && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80)
            --kept;
    }
    std::string temporary(".");
    temporary.append(name, 0, kept).append(".").append(random).append(".tmp");
    return temporary;
}

// Puts `from` at `to` unless something already stands there, even if it appeared a
// moment ago. False when it does; throws for any other failure.
bool moveIntoFreeName(const fs::path& from, const fs::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        throw WriteError(describeFileError(errno, to));
    // A file system that cannot rename that way: a hard link fails just as surely
    // when the name is taken.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST)
        return false;
    if (errno != EPERM && errno != EOPNOTSUPP)
        throw WriteError(describeFileError(errno, to));
    // Nor links (FAT): the last look is as late as it can be.
    struct stat status {};
    if (::lstat(to.c_str(), &status) == 0)
        return false;
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw WriteError(describeFileError(errno, to));
    return true;
}

// The new file is written beside the destination under a name of its own and only
// renamed over the destination once it is complete and on disk: a failed write then
// never destroys an existing file, and a photo exported onto itself is still read
// intact while the new one is written.
class TemporaryFile {
public:
    TemporaryFile(const fs::path& destination, ExistingFile existing)
        : destination_(destination), existing_(existing)
    {
        static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::random_device random;
        std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
        const fs::path folder = folderOf(destination);
        int error = 0;
        for (int attempt = 0; attempt < 100; ++attempt) {
            char suffix[8];
            for (char& letter : suffix)
                letter = letters[pick(random)];
            fs::path candidate =
                folder / temporaryName(folder, destination.filename().string(), {suffix, sizeof suffix});
            // Named for removal before it exists: a signal between its creation and
            // its naming would leave it behind.
            bool proceed = true;
            const int slot = unfinishedFiles.reserve(candidate, proceed);
            // Created like any new file, so the umask decides its permissions.
            fd_ = proceed ? ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666) : -1;
            error = proceed ? errno : EINTR;
            unfinishedFiles.made();
            if (fd_ >= 0) {
                path_ = candidate;
                slot_ = slot;
                return;
            }
            unfinishedFiles.remove(slot);
            if (error != EEXIST)
                break;
        }
        throw WriteError(describeFileError(error, destination));
    }

    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    ~TemporaryFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (!path_.empty())
            ::unlink(path_.c_str());
        unfinishedFiles.remove(slot_);
    }

    int descriptor() const { return fd_; }

    // Puts the finished file in the destination's place.
    void commit()
    {
        if (::fsync(fd_) != 0)
            fail(errno);
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0)
            fail(errno);
        refuseSpecialDestination(destination_);
        if (existing_ == ExistingFile::keep) {
            if (!moveIntoFreeName(path_, destination_))
                throw DestinationExists(existsMessage(destination_));
        } else if (::rename(path_.c_str(), destination_.c_str()) != 0) {
            fail(errno);
        }
        path_.clear();
        unfinishedFiles.remove(slot_);
        slot_ = -1;
        // The rename itself survives a crash only once the folder is on disk too.
        const int folder = ::open(folderOf(destination_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
    }

private:
    [[noreturn]] void fail(int error) const { throw WriteError(describeFileError(error, destination_)); }

    fs::path destination_;
    ExistingFile existing_;
    fs::path path_;
    int fd_ = -1;
    int slot_ = -1;
};

// The writers write through this into the temporary file, so that a failed write is
// described by its own errno. libvips keeps one error text for the whole process,
// which exports running side by side would read and clear under each other.
class FileTarget {
public:
    explicit FileTarget(int descriptor) : fd_(descriptor), target_(vips_target_custom_new())
    {
        g_signal_connect(target_, "write", G_CALLBACK(onWrite), this);
        // TIFF's writer goes back to fill in offsets.
        g_signal_connect(target_, "read", G_CALLBACK(onRead), this);
        g_signal_connect(target_, "seek", G_CALLBACK(onSeek), this);
    }
    ~FileTarget() { g_object_unref(target_); }

    FileTarget(const FileTarget&) = delete;
    FileTarget& operator=(const FileTarget&) = delete;

    vips::VTarget target() const
    {
        g_object_ref(target_);
        return vips::VTarget(VIPS_TARGET(target_));
    }

    // The errno of the first failed write, read or seek; 0 when none failed.
    int failure() const { return error_.load(); }

    // Writes for writers of our own; false when it failed.
    bool write(const void* data, std::size_t length) { return writeAll(data, gint64(length)) >= 0; }

private:
    // libvips's writers are never told of a failed write: their disc sink can then wait
    // for ever, now and then. From the first failure on the bytes are dropped (failure()
    // keeps its errno) and the picture's pixels fail (see generatePixels), so that the
    // writer stops as at a read error.
    static gint64 onWrite(VipsTargetCustom*, const void* data, gint64 length, FileTarget* self)
    {
        if (self->failure() == 0)
            self->writeAll(data, length);
        return length;
    }
    gint64 writeAll(const void* data, gint64 length)
    {
        const auto* bytes = static_cast<const char*>(data);
        gint64 written = 0;
        while (written < length) {
            const ssize_t n = ::write(fd_, bytes + written, std::size_t(length - written));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return failed(n < 0 ? errno : ENOSPC);
            written += n;
        }
        startWritingBack(length);
        return written;
    }
    static gint64 onRead(VipsTargetCustom*, void* data, gint64 length, FileTarget* self)
    {
        ssize_t n;
        do
            n = ::read(self->fd_, data, std::size_t(length));
        while (n < 0 && errno == EINTR);
        return n < 0 ? self->failed(errno) : n;
    }
    static gint64 onSeek(VipsTargetCustom*, gint64 offset, int whence, FileTarget* self)
    {
        const off_t at = ::lseek(self->fd_, off_t(offset), whence);
        return at < 0 ? self->failed(errno) : gint64(at);
    }
    // The system is asked to start putting what has been written on disk every few
    // megabytes, while the rest is encoded: the flush that makes the file safe at the
    // end then waits for the last few only.
    void startWritingBack(gint64 length)
    {
        unsubmitted_ += length;
        if (unsubmitted_ < writtenBackEvery)
            return;
        unsubmitted_ = 0;
        ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    static constexpr gint64 writtenBackEvery = gint64(1) << 20;

    gint64 failed(int error)
    {
        int none = 0;
        error_.compare_exchange_strong(none, error);
        errno = error;
        return -1;
    }

    int fd_;
    gint64 unsubmitted_ = 0;  // bytes written since writing back last started
    VipsTargetCustom* target_;
    std::atomic<int> error_{0};
};

// The converted picture as libvips reads it, in the layout of the file's samples.
struct OnDemandPicture {
    Image picture;
    SampleLayout layout;
    // Counted up by every finished request, read once the writer has returned: libvips
    // hands work between its threads with locks that ThreadSanitizer cannot see, and
    // this makes the workers' last reads of the recipe visibly happen before the
    // export lets go of it.
    std::atomic<std::uint64_t> requestsDone{0};
    // A request found no memory for its render: the writer is stopped as by a read error.
    std::atomic<bool> outOfMemory{false};
    // The file the writer writes, whose failed writes stop the pixels too.
    const FileTarget* file = nullptr;

    OnDemandPicture(Image p, SampleLayout l, const FileTarget* f) : picture(std::move(p)), layout(l), file(f) {}
    void settle() const { requestsDone.load(std::memory_order_acquire); }
};

// libvips asks for the converted picture strip by strip; each request is rendered by
// our engine on the libvips worker thread that asks, straight into the strip in the
// file's layout, so the whole picture never exists in memory at once.
int generatePixels(VipsRegion* out, void*, void* held, void*, gboolean*)
{
    OnDemandPicture& source = **static_cast<std::shared_ptr<OnDemandPicture>*>(held);
    const VipsRect& r = out->valid;
    int result = 0;
    // No exception may cross libvips's C frames.
    try {
        if (source.file && source.file->failure()) {
            vips_error("grelworks", "%s", "the file could not be written");
            result = -1;
        } else {
            source.picture.renderSamples(PixelRect{r.left, r.top, r.width, r.height},
                                         reinterpret_cast<std::uint8_t*>(VIPS_REGION_ADDR(out, r.left, r.top)),
                                         VIPS_REGION_LSKIP(out), source.layout);
        }
    } catch (const std::bad_alloc&) {
        source.outOfMemory = true;
        vips_error("grelworks", "%s", "out of memory");
        result = -1;
    } catch (...) {
        vips_error("grelworks", "%s", "the picture could not be computed");
        result = -1;
    }
    source.requestsDone.fetch_add(1, std::memory_order_release);
    return result;
}

void releasePicture(VipsImage*, gpointer held)
{
    delete static_cast<std::shared_ptr<OnDemandPicture>*>(held);
}

// `source` as a libvips image whose pixels our engine computes on demand.
vips::VImage onDemandImage(const std::shared_ptr<OnDemandPicture>& source, int width, int height, double xres,
                           double yres)
{
    const SampleLayout layout = source->layout;
    const bool grey = layout.components <= 2;
    const bool wide = layout.bits == 16;
    const VipsInterpretation interpretation = grey ? (wide ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W)
                                                   : (wide ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB);
    VipsImage* image = vips_image_new();
    vips_image_init_fields(image, width, height, layout.components, wide ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR,
                           VIPS_CODING_NONE, interpretation, xres, yres);
    vips_image_pipelinev(image, VIPS_DEMAND_STYLE_FATSTRIP, nullptr);
    // The recipe must outlive every request libvips makes, so the image holds it too.
    auto* held = new std::shared_ptr<OnDemandPicture>(source);
    g_signal_connect(image, "close", G_CALLBACK(releasePicture), held);
    vips_image_generate(image, nullptr, generatePixels, nullptr, held, nullptr);
    return vips::VImage(image);
}

// The samples a file of `type` gets. PNG and TIFF keep alpha: always in colour, in
// grey only where the photo has some (a grey file is meant to be one band).
SampleLayout layoutFor(FileType type, const ExportOptions& options, bool sourceHasAlpha)
{
    if (type == FileType::jpeg)
        return {options.grey ? 1 : 3, 8};
    const int bits = options.bitsPerComponent == 16 ? 16 : 8;
    if (options.grey)
        return {sourceHasAlpha ? 2 : 1, bits};
    return {4, bits};
}

// EXIF (capture date, camera, GPS ...), IPTC and XMP (creator, rights, keywords) go
// along; libvips rebuilds their "exif-ifd..." fields from the blocks when the file is
// read again. Not the colour profile (the file gets its own sRGB one), nor EXIF's
// thumbnail of the colour original, nor an orientation other than upright.
void carryMetadata(const vips::VImage& source, vips::VImage& picture)
{
    const auto blob = [&](const char* name) -> std::optional<std::string_view> {
        if (source.get_typeof(name) == 0)
            return std::nullopt;
        std::size_t length = 0;
        const void* data = source.get_blob(name, &length);
        return std::string_view(static_cast<const char*>(data), length);
    };
    const auto carry = [&](const char* name, const std::string& data) {
        vips_image_set_blob_copy(picture.get_image(), name, data.data(), data.size());
    };
    if (const auto exif = blob(VIPS_META_EXIF_NAME))
        carry(VIPS_META_EXIF_NAME, detail::exifWithoutThumbnail(*exif));
    if (const auto iptc = blob(VIPS_META_IPTC_NAME))
        carry(VIPS_META_IPTC_NAME, std::string(*iptc));
    if (const auto xmp = blob(VIPS_META_XMP_NAME))
        carry(VIPS_META_XMP_NAME, detail::xmpUpright(*xmp));
    // The pixels are upright. libvips's writers record an orientation whenever they
    // write EXIF (and TIFF always has one), so it says exactly that: none to apply.
    // Without this the source's own value would be copied from its EXIF block.
    picture.set(VIPS_META_ORIENTATION, 1);
}

// A grey profile with the sRGB white point and tone curve: what a grey file's values
// mean, as the sRGB profile says it for colour (an RGB profile is not allowed on grey).
// Built once; empty if Little CMS cannot make it.
const std::vector<std::uint8_t>& greySRGBProfile()
{
    static const std::vector<std::uint8_t> profile = [] {
        std::vector<std::uint8_t> bytes;
        const cmsFloat64Number sRGBCurve[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
        cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, sRGBCurve);
        cmsHPROFILE grey = curve ? cmsCreateGrayProfile(cmsD50_xyY(), curve) : nullptr;
        cmsUInt32Number length = 0;
        if (grey) {
            cmsMLU* description = cmsMLUalloc(nullptr, 1);
            cmsMLUsetASCII(description, "en", "US", "Grey, sRGB tone curve");
            cmsWriteTag(grey, cmsSigProfileDescriptionTag, description);
            cmsMLUfree(description);
            if (cmsSaveProfileToMem(grey, nullptr, &length) && length > 0) {
                bytes.resize(length);
                if (!cmsSaveProfileToMem(grey, bytes.data(), &length))
                    bytes.clear();
            }
            // Little CMS dates the header now: a fixed date instead, so that the same
            // photo and record give the same file from one run to the next. Six
            // big-endian 16-bit numbers at byte 24: 2026-01-01 00:00:00. The profile's
            // ID, which would cover the date, is left unset (zero) by Little CMS.
            if (bytes.size() >= 128) {
                const std::uint16_t date[6] = {2026, 1, 1, 0, 0, 0};
                for (int i = 0; i < 6; ++i) {
                    bytes[24 + 2 * i] = static_cast<std::uint8_t>(date[i] >> 8);
                    bytes[25 + 2 * i] = static_cast<std::uint8_t>(date[i] & 0xFF);
                }
            }
            cmsCloseProfile(grey);
        }
        if (curve)
            cmsFreeToneCurve(curve);
        return bytes;
    }();
    return profile;
}

// Colour files are tagged sRGB, grey ones with the grey profile of the same curve.
void tagProfile(vips::VImage& image, SampleLayout layout)
{
    if (layout.components <= 2) {
        const std::vector<std::uint8_t>& grey = greySRGBProfile();
        if (!grey.empty())
            vips_image_set_blob_copy(image.get_image(), VIPS_META_ICC_NAME, grey.data(), grey.size());
        return;
    }
    VipsBlob* profile = nullptr;
    if (vips_profile_load("sRGB", &profile, nullptr) != 0 || !profile) {
        vips_error_clear();
        return;
    }
    std::size_t length = 0;
    const void* data = vips_blob_get(profile, &length);
    vips_image_set_blob_copy(image.get_image(), VIPS_META_ICC_NAME, data, length);
    vips_area_unref(VIPS_AREA(profile));
}

constexpr int jpegQuality = 95;

// Our pictures are grey, so their chroma is flat: halving its resolution (which libvips
// leaves off at this quality) changes no decoded pixel and spares the encoder three
// quarters of its chroma work.
vips::VOption* jpegOptions()
{
    return vips::VImage::option()->set("Q", jpegQuality)->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON);
}

// `restartInterval`: for a JPEG file, the MCUs between its restart markers, 0 for none.
void write(const vips::VImage& picture, const vips::VTarget& file, FileType type, int restartInterval = 0)
{
    switch (type) {
    case FileType::jpeg:
        picture.jpegsave_target(file, jpegOptions()->set("restart_interval", restartInterval));
        return;
    // Lossless compression that costs little time: zlib level 3 writes a photo about
    // twice as fast as the default 6 for files some 10 % larger; LZW with the
    // horizontal predictor is read everywhere and several times faster than deflate.
    case FileType::png:
        picture.pngsave_target(file, vips::VImage::option()->set("compression", 3));
        return;
    case FileType::tiff:
        picture.tiffsave_target(file, vips::VImage::option()
                                           ->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_LZW)
                                           ->set("predictor", VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL));
        return;
    }
}

// Pixels that cost next to nothing: black and white rows in turn, which compress
// little, so that libvips's writer hands on its first bytes after a few rows; none
// once `enough` (an std::atomic<bool>) is set: the write then stops as a read error
// stops it.
int generateStripes(VipsRegion* out, void*, void* enough, void*, gboolean*)
{
    if (static_cast<const std::atomic<bool>*>(enough)->load())
        return -1;
    const VipsRect& r = out->valid;
    const std::size_t bytes = std::size_t(r.width) * VIPS_IMAGE_SIZEOF_PEL(out->im);
    for (int y = r.top; y < r.top + r.height; ++y)
        std::memset(VIPS_REGION_ADDR(out, r.left, y), (y & 1) ? 255 : 0, bytes);
    return 0;
}

// libvips's header of the JPEG file it would write of `picture` with a restart marker
// after every row of MCUs: its markers (EXIF updated for the picture, XMP, IPTC, the
// profile) and tables, up to the scan's header. libvips writes it of a stand-in of the
// same size, fields and metadata, whose pixels fail once the header has been handed on.
// (Stopping the writer by a failed write instead could leave libvips's disc sink waiting
// for ever, now and then.) Its error text is cleared, so that no later failure is
// described by it.
std::optional<std::string> jpegHeader(const vips::VImage& picture, const detail::JpegBandLayout& layout)
{
    struct Capture {
        std::string bytes;
        std::size_t end = 0;
        std::atomic<bool> done{false};
    } capture;
    VipsImage* blank = vips_image_new();
    vips::VImage standIn(blank);
    if (vips_image_pipelinev(blank, VIPS_DEMAND_STYLE_FATSTRIP, picture.get_image(), nullptr) ||
        vips_image_generate(blank, nullptr, generateStripes, nullptr, &capture.done, nullptr)) {
        vips_error_clear();
        return std::nullopt;
    }
    VipsTargetCustom* custom = vips_target_custom_new();
    g_signal_connect(custom, "write",
                     G_CALLBACK(+[](VipsTargetCustom*, const void* data, gint64 length, Capture* c) -> gint64 {
                         if (c->end == 0) {
                             c->bytes.append(static_cast<const char*>(data), std::size_t(length));
                             c->end = detail::jpegHeaderEnd(c->bytes);
                             c->done = c->end != 0;
                         }
                         return length;
                     }),
                     &capture);
    const vips::VTarget target(VIPS_TARGET(custom));
    try {
        standIn.jpegsave_target(target, jpegOptions()->set("restart_interval", layout.restartInterval()));
    } catch (const vips::VError&) {
    }
    vips_error_clear();
    if (capture.end == 0)
        return std::nullopt;
    capture.bytes.resize(capture.end);
    return capture.bytes;
}

// Rows of a band that a thread renders and encodes at once.
constexpr int jpegBandRows = 64;

// The threads that encode bands at once: as many as libvips's writer would run, while
// the bands they render stay within the rows kept behind the furthest read (those of
// that writer's two buffers, RowStream::rowsKeptBehind).
int jpegBandThreads(int width)
{
    const int kept = detail::RowStream::rowsKeptBehind(width) - detail::RowStream::bandRows;
    return std::min(vips_concurrency_get(), kept / jpegBandRows);
}

// The layout of a JPEG file of `picture` made of bands joined by restart markers (see
// JpegBands.h): for a picture of two bands or more whose row of MCUs fits a restart
// interval, whatever the threads that write it, so that the file's bytes do not depend
// on them; nothing for others, which libvips's writer writes without markers.
std::optional<detail::JpegBandLayout> jpegBandLayout(const vips::VImage& picture, SampleLayout samples)
{
    const detail::JpegBandLayout layout{picture.width(), picture.height(), samples.components, jpegQuality};
    if (!layout.fitsRestartInterval() || layout.height < 2 * jpegBandRows)
        return std::nullopt;
    return layout;
}

// libvips's header for a JPEG file of `layout` to be encoded in bands; nothing where
// libvips's writer is left to write the same file, markers and all: on one thread (it
// overlaps the render with its own encoder thread), or where libvips gave no header.
std::optional<std::string> jpegBandHeader(const vips::VImage& picture, const detail::JpegBandLayout& layout)
{
    if (jpegBandThreads(layout.width) < 2)
        return std::nullopt;
    return jpegHeader(picture, layout);
}

// Writes `header` and then `converted`, encoded in bands of `layout` on threads of its own, to `file`.
void writeJpegInBands(const std::string& header, const detail::JpegBandLayout& layout, const Image& converted,
                      SampleLayout samples, FileTarget& file, const fs::path& destination)
{
    std::string failure;
    const bool written =
        file.write(header.data(), header.size()) &&
        detail::encodeJpegBands(
            layout, jpegBandRows, jpegBandThreads(layout.width),
            [&](int y, int rows, std::uint8_t* pixels, std::ptrdiff_t rowBytes) {
                converted.renderSamples(PixelRect{0, y, layout.width, rows}, pixels, rowBytes, samples);
            },
            [&](const std::uint8_t* bytes, std::size_t length) { return file.write(bytes, length); }, failure);
    if (const int error = file.failure())
        throw WriteError(describeFileError(error, destination));
    if (!written)
        throw WriteError(describeWriterFailure(failure, destination));
}

bool isSupported(FileType type)
{
    return type == FileType::jpeg || type == FileType::png || type == FileType::tiff;
}

}  // namespace

namespace {

// A strict decode of a source that opens stopped part of the way through.
struct DecodeStopped {};

// The export's failure for want of memory.
WriteError outOfMemoryError(const fs::path& destination)
{
    return WriteError(describeWriterFailure(std::string(detail::notEnoughMemory), destination));
}

// A decoder or a render that stopped for want of memory says nothing of the file: the
// export fails as a writer does when memory runs out, and the file is not called damaged.
void refuseIfOutOfMemory(const detail::RowStream* stream, const OnDemandPicture& picture, const fs::path& destination)
{
    if ((stream && stream->ranOutOfMemory()) || picture.outOfMemory.load()) {
        vips_error_clear();
        throw outOfMemoryError(destination);
    }
}

// One export. A `strict` one throws DecodeStopped where libvips's decoders stop at
// damage (and so do libpng's and libtiff's own rows); libjpeg's own rows decode
// through it and note it.
std::optional<Damage> writeExport(const fs::path& source, const Adjustments& adjustments, const fs::path& destination,
                                  FileType type, const ExportOptions& options, ExistingFile existing,
                                  DamagedSource damaged, bool strict)
{
    // The pixel blocks kept from the renders before (the app's regions) are not held
    // on top of the export's own memory.
    detail::releaseKeptPixelMemory();
    // Read top to bottom once, decoded ahead of the strips as they stream through the
    // writer. The conversion's reduced copy is built from the decoded rows a bounded
    // distance ahead of the strips.
    std::optional<vips::VImage> upright = openFullSource(source, true, strict);
    if (!upright) {
        // Whether the file decodes at all is the lenient open's to say.
        if (strict && openFullSource(source, true))
            throw DecodeStopped{};
        throw ExportError(ExportError::unreadableSource);
    }
    const auto damage = std::make_shared<detail::DamageLog>();
    const Image original = fullSourceImage(source, *upright, true, damage, strict);
    const auto* sourceNode = dynamic_cast<const detail::SourceNode*>(original.node().get());
    detail::RowStream* const stream = sourceNode ? sourceNode->stream.get() : nullptr;
    const Image converted = applyAdjustments(original, adjustments);
    if (!isSupported(type))
        throw ExportError(ExportError::unsupportedType);

    const Rect extent = converted.extent();
    const int width = int(extent.width);
    const int height = int(extent.height);
    if (width < 1 || height < 1)
        throw ExportError(ExportError::unreadableSource);

    // A destination that cannot be created or must not be replaced fails before any
    // pixel is computed.
    refuseSpecialDestination(destination);
    std::error_code absent;
    if (existing == ExistingFile::keep && fs::exists(fs::symlink_status(destination, absent)))
        throw DestinationExists(existsMessage(destination));
    TemporaryFile file(destination, existing);
    FileTarget target(file.descriptor());

    // Whatever the conversion computes once for the whole picture is computed now, on
    // the engine's pool, rather than by the first libvips worker while the others wait.
    converted.node()->prepare(detail::parallelFor, std::nullopt);
    const SampleLayout layout = layoutFor(type, options, upright->has_alpha());
    const auto onDemand = std::make_shared<OnDemandPicture>(converted, layout, &target);
    vips::VImage picture = onDemandImage(onDemand, width, height, upright->xres(), upright->yres());
    carryMetadata(*upright, picture);
    tagProfile(picture, layout);
    // Made while the decoder still runs ahead freely: once streaming, it would wait for
    // the first reads a short way down the picture.
    const std::optional<detail::JpegBandLayout> bands =
        type == FileType::jpeg ? jpegBandLayout(picture, layout) : std::nullopt;
    const std::optional<std::string> bandHeader = bands ? jpegBandHeader(picture, *bands) : std::nullopt;
    if (stream)
        converted.node()->beginStreaming(*stream);

    try {
        if (bandHeader)
            writeJpegInBands(*bandHeader, *bands, converted, layout, target, destination);
        else
            write(picture, target.target(), type, bands ? bands->restartInterval() : 0);
    } catch (const vips::VError& failure) {
        onDemand->settle();
        if (const int error = target.failure())
            throw WriteError(describeFileError(error, destination));
        refuseIfOutOfMemory(stream, *onDemand, destination);
        // The library's text as it was when the writer failed: libvips keeps one for the
        // whole process, which another thread may have cleared since.
        const std::string text = failure.what();
        vips_error_clear();
        throw WriteError(describeWriterFailure(text, destination));
    }
    onDemand->settle();
    if (const int error = target.failure())
        throw WriteError(describeFileError(error, destination));
    refuseIfOutOfMemory(stream, *onDemand, destination);
    // Rows the decoder could not give were left blank: the file is not written.
    if (stream && stream->failed()) {
        if (strict)
            throw DecodeStopped{};
        throw ExportError(ExportError::unreadableSource);
    }
    if (damage->first() && damaged == DamagedSource::refuse)
        throw DamagedSourceError(*damage->first());
    file.commit();
    return damage->first();
}

}  // namespace

std::optional<Damage> exportImage(const std::filesystem::path& source, const Adjustments& adjustments,
                                  const std::filesystem::path& destination, FileType type, ExportOptions options,
                                  ExistingFile existing, DamagedSource damaged)
{
    ensureVipsStarted();
    try {
        try {
            return writeExport(source, adjustments, destination, type, options, existing, damaged, true);
        } catch (const DecodeStopped&) {
            vips_error_clear();
        }
        // libvips's decoder stopped where the file is damaged: it is refused, or converted
        // again as far as it decodes.
        const Damage damage = detail::damageOfFileThatFailedToDecode(source);
        if (damaged == DamagedSource::refuse)
            throw DamagedSourceError(damage);
        writeExport(source, adjustments, destination, type, options, existing, damaged, false);
        return damage;
    } catch (const std::bad_alloc&) {
        throw outOfMemoryError(destination);
    } catch (const std::system_error& e) {
        // A thread of the export's could not start: no memory for its stack.
        if (e.code() == std::errc::resource_unavailable_try_again)
            throw outOfMemoryError(destination);
        throw;
    }
}


void releaseFreedMemory() noexcept
{
    detail::releaseKeptPixelMemory();
    malloc_trim(0);
}

void keepLargeBlocksReturnable() noexcept
{
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

void removeUnfinishedExports() noexcept
{
    unfinishedFiles.unlinkAll();
}

namespace {

void endAfterRemovingUnfinishedExports(int signal)
{
    removeUnfinishedExports();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

void removeUnfinishedExportsOnSignals()
{
    // SIGABRT and SIGTRAP: glib and the C library end the process so when one of their
    // own allocations fails.
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGABRT, SIGTRAP})
        if (std::signal(signal, endAfterRemovingUnfinishedExports) == SIG_IGN)
            std::signal(signal, SIG_IGN);
    // A write past the file-size limit (a shell's ulimit -f) fails with EFBIG instead of
    // ending the program, and the export fails with its message.
    std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace Renderer
}  // namespace grel
