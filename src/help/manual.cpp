// -M/--manual: inflates the stored manual and writes it to standard output.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "help/help.h"
#include "help/manual_data.h"

namespace zarntool {

namespace {
constexpr size_t gzip_header_size = 10;
constexpr int gzip_flag_byte = 3;
constexpr unsigned char gzip_text_flag = 0x01;
constexpr size_t manual_chunk_size = 65536;

struct FreeDeleter {
  void operator()(unsigned char* block) const { free(block); }
};

// Writes every chunk the stream yields; a zlib error ends the output quietly.
void inflate_to_stdout(z_stream& stream, unsigned char* buffer) {
  for (;;) {
    stream.next_out = buffer;
    stream.avail_out = manual_chunk_size;
    int status = inflate(&stream, Z_SYNC_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) return;
    fwrite(buffer, 1, manual_chunk_size - stream.avail_out, stdout);
    if (status == Z_STREAM_END) return;
  }
}
}  // namespace

voidpf manual_zalloc(voidpf, uInt count, uInt size) { return calloc(count, size); }

void manual_zfree(voidpf, voidpf block) { free(block); }

void hugehelp() {
  // Only the plain header this build writes is understood.
  if (manual_gz[gzip_flag_byte] & ~gzip_text_flag) return;

  z_stream stream{};
  stream.zalloc = manual_zalloc;
  stream.zfree = manual_zfree;
  stream.opaque = Z_NULL;
  stream.next_in = const_cast<Bytef*>(manual_gz + gzip_header_size);
  stream.avail_in = static_cast<uInt>(manual_gz_after_header);
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return;

  std::unique_ptr<unsigned char, FreeDeleter> buffer(
      static_cast<unsigned char*>(malloc(manual_chunk_size)));
  if (buffer) inflate_to_stdout(stream, buffer.get());
  inflateEnd(&stream);
}

}  // namespace zarntool
