#pragma once

namespace grel {

// Starts libvips once for the whole process; safe to call from any thread, any number
// of times. Every engine entry point that touches libvips calls it first.
void ensureVipsStarted();

// libvips's own warnings (an unknown EXIF resolution unit, a truncated file it could
// still read, ...) are not for the user; they reach standard error only after this is
// switched on. Off by default; safe to call at any time, from any thread.
void setLibraryWarningsShown(bool shown);

}  // namespace grel
