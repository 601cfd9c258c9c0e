// The rendered manual, stored as one gzip member (generated at build time).
#pragma once

#include <cstddef>

namespace zarntool {

extern const unsigned char manual_gz[];
// Bytes after the fixed 10-byte header: the deflate stream and the trailer.
extern const size_t manual_gz_after_header;

}  // namespace zarntool

#include <zlib.h>

namespace zarntool {

// Memory functions handed to zlib while the manual is inflated.
voidpf manual_zalloc(voidpf opaque, uInt count, uInt size);
void manual_zfree(voidpf opaque, voidpf block);

}  // namespace zarntool
