#pragma once

namespace grel {

// Starts libvips once for the whole process; safe to call from any thread, any number
// of times. Every engine entry point that touches libvips calls it first.
void ensureVipsStarted();

}  // namespace grel
