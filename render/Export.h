#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "record/Adjustments.h"
#include "render/Damage.h"

namespace grel {

// The file types Grelworks writes.
enum class FileType : int { jpeg, png, tiff };

// The two failures of an export that are not the writer's own.
class ExportError : public std::exception {
public:
    enum Case { unreadableSource, unsupportedType };

    explicit ExportError(Case c) : case_(c) {}
    Case errorCase() const { return case_; }
    // "The original image could not be read." / "That file format isn't supported for export."
    const char* what() const noexcept override;

    friend bool operator==(const ExportError& a, const ExportError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

// A failed write: the writer's own error, with a description for the user.
class WriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The destination was found to exist, by an export told to keep existing files.
class DestinationExists : public WriteError {
public:
    using WriteError::WriteError;
};

// What an export does when a file already stands at its destination.
enum class ExistingFile : int { replace, keep };

// What an export does with a damaged source (one that decodes only in part): write what
// decodes, as the window shows it, or refuse it and write nothing.
enum class DamagedSource : int { convert, refuse };

// An export refused because its source is damaged.
class DamagedSourceError : public std::runtime_error {
public:
    explicit DamagedSourceError(Damage damage)
        : std::runtime_error(std::string("The original image is damaged: ") + damageReason(damage) + "."),
          damage_(damage)
    {
    }
    Damage damage() const { return damage_; }

private:
    Damage damage_;
};

// How the pixels of an export are stored.
struct ExportOptions {
    // 8, or 16 for PNG and TIFF: the conversion's grey kept at 16 bits, which holds the
    // tones of a 16-bit source that 8 bits round away. JPEG is always 8.
    int bitsPerComponent = 8;
    // One grey band (plus alpha where the photo has transparency) instead of RGB(A):
    // the same picture in a third of the samples.
    bool grey = false;

    friend bool operator==(const ExportOptions&, const ExportOptions&) = default;
};

namespace Renderer {

// Reads the source file afresh at full resolution, converts it with `adjustments` and
// writes it to `destination` as `type`. The destination is a new name or a regular
// file (never a device, pipe, socket or folder). An existing file is replaced only
// when the whole new one was written, and only with ExistingFile::replace; with
// ExistingFile::keep the export fails with DestinationExists, however late the other
// file appeared. On failure the destination is left as it was. Throws ExportError or
// WriteError, or DamagedSourceError for a damaged source with DamagedSource::refuse;
// returns what is wrong with a damaged source that was converted as far as it decodes.
std::optional<Damage> exportImage(const std::filesystem::path& source, const Adjustments& adjustments,
                                  const std::filesystem::path& destination, FileType type, ExportOptions options,
                                  ExistingFile existing = ExistingFile::replace,
                                  DamagedSource damaged = DamagedSource::convert);
// The same with 8-bit colour samples.
inline std::optional<Damage> exportImage(const std::filesystem::path& source, const Adjustments& adjustments,
                                         const std::filesystem::path& destination, FileType type,
                                         ExistingFile existing = ExistingFile::replace,
                                         DamagedSource damaged = DamagedSource::convert)
{
    return exportImage(source, adjustments, destination, type, ExportOptions{}, existing, damaged);
}

// Gives the memory that finished renders freed back to the system. The C library keeps
// what a thread frees in that thread's arena for its next allocations, and an export
// frees tens of megabytes in the arenas of every thread that computed it: a program
// that goes on running after exports (the app) would otherwise hold them for good. The
// large pixel blocks kept for the next renders go back too.
void releaseFreedMemory() noexcept;

// For a program that goes on running after exports (the app), called before anything
// is allocated: blocks of 8 MB and more are mapped on their own, and so returned when
// freed. The C library otherwise raises that threshold to each large block freed, up to
// 32 MB, after which an export's buffers are cut from the arenas, where their pieces stay
// scattered among the blocks still in use (about 3 MB more held after each export). 8 MB
// keeps a preview's bitmap (6.4 MB) in the arenas, where it is reused at once. Fixing
// that threshold also fixes the one for giving back the free memory at an arena's top,
// at 128 KB: a freed bitmap there went back to the system after every preview and the
// next one faulted its pages in again (5 ms instead of 1.1 for a default-record
// preview); free memory at the top is now kept up to 16 MB, and releaseFreedMemory
// still gives back all of it after each export.
void keepLargeBlocksReturnable() noexcept;

// Removes the temporary files of exports that are still being written, for a program
// about to end in the middle of one (an interrupt). Safe to call from a signal handler.
void removeUnfinishedExports() noexcept;

// From now on SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGABRT and SIGTRAP first remove those
// files and then end the program as they would have (`grelworks-convert ... 2>&1 | head
// -1` ends by SIGPIPE, a desktop session's logout by SIGTERM or SIGHUP, glib's or the C
// library's failed allocation by SIGTRAP or SIGABRT). SIGXFSZ is ignored: a write past
// the file-size limit then fails, and so does its export. A signal that the
// program's caller chose to ignore stays ignored (nohup, a shell's trap '' PIPE).
void removeUnfinishedExportsOnSignals();

}  // namespace Renderer
}  // namespace grel
