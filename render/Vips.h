#pragma once

#include <string_view>

namespace grel {

// Starts libvips once for the whole process; safe to call from any thread, any number
// of times. Every engine entry point that touches libvips calls it first.
void ensureVipsStarted();

// The name of the libvips loader that reads `file`, judged by its contents; nothing when
// none does (the loaders' complaints cleared). libvips's optional loaders (HEIF, JPEG XL,
// ImageMagick's, PDF, OpenSlide: modules of their own, with their libraries) are loaded
// the first time a file needs one, not at start-up: loading them takes about 0.05 s,
// longer than a small photo's whole export. Call it before libvips opens a file.
const char* vipsLoaderFor(const char* file);

// Loads libvips's optional loaders now if they are not loaded yet: for lists of every
// format libvips reads.
void loadOptionalVipsLoaders();

// libvips's own warnings (an unknown EXIF resolution unit, a truncated file it could
// still read, ...) are not for the user; they reach standard error only after this is
// switched on. Off by default; safe to call at any time, from any thread.
void setLibraryWarningsShown(bool shown);

// Whether a complaint of libvips's (or of a library it calls) says that memory ran out:
// libvips's allocator names itself in it, whatever the language of the rest; libjpeg's
// and libtiff's texts are English only, and so is glib's when it could not start one of
// libvips's threads (no memory for its stack).
bool saysOutOfMemory(std::string_view libraryText);

}  // namespace grel
