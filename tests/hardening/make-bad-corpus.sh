#!/usr/bin/env bash
# Writes the files that users' disks really hold and that Grelworks must survive into
# the folder given as the only argument (created when missing):
#   good.jpg            a healthy 640 x 480 photo, the one a window already shows
#   empty.jpg           no bytes at all
#   truncated.{jpg,png,tif,heic}   a healthy photo cut off after a third of its bytes
#   truncated-retagged.tif  the TIFF after a tag editor (exiftool) moved its directory to
#                       the front, cut off after a third of its bytes
#   corrupt-middle.{jpg,png}  a healthy JPEG or PNG with a stretch of its compressed data
#                       overwritten
#   notes.jpg           a text file with a photo's extension
#   folder.jpg          a folder
#   unreadable.jpg      a photo nobody may read (root reads it all the same)
#   missing.jpg         (not written: a path that does not exist)
#   loop.jpg            a symbolic link that leads back to itself through loop-back.jpg
#   huge-header.png     a valid PNG header claiming 100000 x 100000 pixels, almost no data
#   long-header.png     the same claiming 1000000 x 1000 pixels: fewer than a gigapixel
#   many-bands.v        a 1.6 KB libvips file claiming 48 x 44320 pixels of 196608 bands
#   one-pixel.png       1 x 1
#   thin.png            1 x 20000
# Every file is made here with libvips's command-line tools (and exiftool); nothing is
# downloaded.
# Prints nothing on success; the HEIC case is skipped (with a note on standard error)
# when this libvips cannot write HEIF.
set -euo pipefail
out="${1:?usage: make-bad-corpus.sh FOLDER}"
mkdir -p "$out"
cd "$out"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/grel-corpus-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

# A photo-like picture: smooth colour gradients with fine noise, so that every format
# needs many bytes for it and cutting it off leaves a real partial picture.
vips xyz "$scratch/xy.v" 640 480
vips extract_band "$scratch/xy.v" "$scratch/x.v" 0
vips extract_band "$scratch/xy.v" "$scratch/y.v" 1
vips linear "$scratch/x.v" "$scratch/r.v" 0.39 10
vips linear "$scratch/y.v" "$scratch/g.v" 0.45 20
vips gaussnoise "$scratch/n.v" 640 480 --sigma 30 --mean 128
vips bandjoin "$scratch/r.v $scratch/g.v $scratch/n.v" "$scratch/rgb.v"
vips cast "$scratch/rgb.v" "$scratch/photo.v" uchar
vips copy "$scratch/photo.v" "$scratch/photo-srgb.v" --interpretation srgb

vips jpegsave "$scratch/photo-srgb.v" good.jpg --Q 90
vips pngsave "$scratch/photo-srgb.v" "$scratch/whole.png"
vips tiffsave "$scratch/photo-srgb.v" "$scratch/whole.tif"

# The first third of a file, as a copy interrupted early leaves it.
cut_to_third() { head -c "$(( $(stat -c %s "$1") / 3 ))" "$1" > "$2"; }

: > empty.jpg
cut_to_third good.jpg truncated.jpg
cut_to_third "$scratch/whole.png" truncated.png
cut_to_third "$scratch/whole.tif" truncated.tif
cp "$scratch/whole.tif" "$scratch/retagged.tif"
exiftool -q -q -overwrite_original -Artist=Photographer "$scratch/retagged.tif"
cut_to_third "$scratch/retagged.tif" truncated-retagged.tif
if vips heifsave "$scratch/photo-srgb.v" "$scratch/whole.heic" 2>/dev/null; then
  cut_to_third "$scratch/whole.heic" truncated.heic
else
  echo "make-bad-corpus: this libvips cannot write HEIF; truncated.heic not made" >&2
fi

# Garbage from 40 % to 60 % of the file: the markers at the start are intact, the
# scan data in the middle is not.
corrupt_middle() {
  cp "$1" "$2"
  local size
  size=$(stat -c %s "$1")
  head -c $(( size / 5 )) /dev/urandom |
    dd of="$2" bs=1 seek=$(( size * 2 / 5 )) conv=notrunc status=none
}
corrupt_middle good.jpg corrupt-middle.jpg
corrupt_middle "$scratch/whole.png" corrupt-middle.png

printf 'Shopping list\n- film\n- fixer\n' > notes.jpg
mkdir -p folder.jpg
cp good.jpg unreadable.jpg
chmod 000 unreadable.jpg
ln -sfn loop-back.jpg loop.jpg
ln -sfn loop.jpg loop-back.jpg

# A 1 x 1 PNG whose header is rewritten to claim many more pixels (with its checksum
# recomputed, so the header itself is valid); the data stays a few bytes.
vips black "$scratch/dot.v" 1 1 --bands 3
vips pngsave "$scratch/dot.v" "$scratch/dot.png"
claim_size() {
  perl -MCompress::Zlib -e '
    local $/; open(my $in, "<:raw", $ARGV[0]) or die; my $png = <$in>;
    # Signature (8 bytes), then the IHDR chunk: length (4), type (4), data (13), CRC (4).
    substr($png, 16, 8) = pack("NN", $ARGV[2], $ARGV[3]);
    substr($png, 29, 4) = pack("N", crc32(substr($png, 12, 17)));
    open(my $out, ">:raw", $ARGV[1]) or die; print $out $png;
  ' "$@"
}
claim_size "$scratch/dot.png" huge-header.png 100000 100000
claim_size "$scratch/dot.png" long-header.png 1000000 1000

# A small libvips file whose header is rewritten to claim 48 x 44320 pixels of 196608
# bands each (little-endian fields after the 4-byte magic: width, height, bands).
vips black "$scratch/strip.v" 48 32
perl -e '
  local $/; open(my $in, "<:raw", $ARGV[0]) or die; my $v = <$in>;
  substr($v, 8, 8) = pack("VV", 44320, 196608);
  open(my $out, ">:raw", $ARGV[1]) or die; print $out $v;
' "$scratch/strip.v" many-bands.v

vips copy "$scratch/dot.v" "$scratch/dot-srgb.v" --interpretation srgb
vips pngsave "$scratch/dot-srgb.v" one-pixel.png
vips gaussnoise "$scratch/thin.v" 1 20000 --sigma 40 --mean 128
vips cast "$scratch/thin.v" "$scratch/thin-u8.v" uchar
vips pngsave "$scratch/thin-u8.v" thin.png
