#pragma once

namespace vips {
class VImage;
}

namespace grel {

namespace Renderer {

// Whether sources whose file embeds a colour profile other than sRGB (Display P3 from
// phones, Adobe RGB from cameras, ...) are converted to sRGB as they are loaded, so
// that the conversion sees the colours the photo shows. Off by default: values go to
// the conversion as stored in the file. One switch for the whole process, as the one
// rendering context has one colour management; every load and export started after a
// change follows it, and a source already loaded keeps what it was loaded with. Safe to
// call from any thread.
void setConvertsProfilesToSRGB(bool converts);
bool convertsProfilesToSRGB();

}  // namespace Renderer

namespace detail {

// `image` (8 or 16 bits per component, grey, RGB or CMYK, with or without alpha) with
// its values converted from the embedded colour profile to sRGB by LittleCMS, keeping
// its depth and its alpha, while the switch above is on and that profile is not sRGB
// already; otherwise `image` itself. Lazy, as libvips operations are.
vips::VImage inSRGB(const vips::VImage& image);

// Whether inSRGB converted `image` (so that a decoder's own fast paths, which give the
// stored values, must not stand in for it).
bool isConvertedToSRGB(const vips::VImage& image);

}  // namespace detail
}  // namespace grel
