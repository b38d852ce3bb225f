#!/usr/bin/env bash
# Makes the small press page images the image check tests decode (committed, so the Windows
# tests under Wine need neither ffmpeg nor libjpeg). Run from anywhere; needs ffmpeg, cc
# and libjpeg's headers (libjpeg-dev).
set -euo pipefail
cd "$(dirname "$0")"
pic() {  # name size pix_fmt [extra ffmpeg output arguments]
  local name=$1 size=$2 fmt=$3
  shift 3
  ffmpeg -loglevel error -y -f lavfi -i "testsrc=size=$size:rate=2" -vf noise=alls=30:allf=t -frames:v "${FRAMES:-1}" -pix_fmt "$fmt" "$@" "$name"
}
pic rgb.png 64x48 rgb24
pic pal8.png 64x48 pal8
pic rgba-32.png 32x32 rgba
pic rgba.png 64x48 rgba
pic grey.png 64x48 gray
FRAMES=2 pic animated.png 64x48 rgb24 -f apng -plays 0
pic colour.jpg 64x48 yuvj420p
pic wide.jpg 72x48 yuvj420p
pic short.jpg 64x40 yuvj420p

# The colour forms ffmpeg cannot write, from libjpeg itself.
tool=$(mktemp -d)
trap 'rm -rf "$tool"' EXIT
cat >"$tool/jpeg.c" <<'C'
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <jpeglib.h>
int main(int argc, char** argv) {
    J_COLOR_SPACE space = !strcmp(argv[1], "grey") ? JCS_GRAYSCALE : !strcmp(argv[1], "cmyk") ? JCS_CMYK
                        : !strcmp(argv[1], "rgb") ? JCS_RGB : JCS_YCbCr;
    struct jpeg_compress_struct c;
    struct jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    FILE* out = fopen(argv[2], "wb");
    jpeg_stdio_dest(&c, out);
    c.image_width = 64;
    c.image_height = 48;
    c.input_components = space == JCS_GRAYSCALE ? 1 : space == JCS_CMYK ? 4 : 3;
    c.in_color_space = space == JCS_YCbCr ? JCS_RGB : space;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, space);
    jpeg_start_compress(&c, TRUE);
    unsigned char row[64 * 4];
    for (int y = 0; y < 48; ++y) {
        for (int i = 0; i < 64 * c.input_components; ++i) row[i] = (unsigned char)((i + y) * 7);
        JSAMPROW rows[1] = {row};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    fclose(out);
    return 0;
}
C
cc -o "$tool/jpeg" "$tool/jpeg.c" -ljpeg
for space in ycbcr grey cmyk rgb; do "$tool/jpeg" "$space" "libjpeg-$space.jpg"; done
