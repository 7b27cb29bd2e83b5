#pragma once

#include <string>
#include <string_view>

namespace grel::detail {

// The source's metadata blocks as they go into an export, whose pixels are upright and
// grey.

// An EXIF block (libvips's, "Exif\0\0" and a TIFF structure) without its second image
// directory, the embedded thumbnail: a file manager would show the colour original in
// its place. The directory is unlinked from the first; libvips's writers rebuild the
// block from what is linked, so its data goes too. Anything that is no EXIF block the
// structure can be followed in comes back unchanged.
std::string exifWithoutThumbnail(std::string_view exif);

// An XMP packet whose tiff:Orientation and exif:Orientation (as attributes or as
// elements) say upright, 1: the pixels are turned already.
std::string xmpUpright(std::string_view xmp);

}  // namespace grel::detail
