#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "record/Adjustments.h"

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

namespace Renderer {

// Reads the source file afresh at full resolution, converts it with `adjustments` and
// writes it to `destination` as `type`. The destination is replaced only when the
// whole file was written; on failure it is left as it was. Throws ExportError or
// WriteError.
void exportImage(const std::filesystem::path& source, const Adjustments& adjustments,
                 const std::filesystem::path& destination, FileType type);

// Removes the temporary files of exports that are still being written, for a program
// about to end in the middle of one (an interrupt). Safe to call from a signal handler.
void removeUnfinishedExports() noexcept;

}  // namespace Renderer
}  // namespace grel
