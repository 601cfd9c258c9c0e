/*
 * Handles response header lines one call at a time. tool_header_cb first copies the line to the
 * dump, then keeps it for the write-out if asked, and last looks for a file name in a
 * Content-Disposition line. A name found there is stored in the body's OutStream, whose file
 * tool_write_cb creates when the first body block arrives. The name therefore has to be known
 * before any body data is written. report_saved_name reads the same stream and must run before
 * outstream_finish clears it.
 */
#include "transfer/header_cb.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/settings.h"
#include "util/messages.h"
#include "util/utils.h"

namespace zarntool {

namespace {

constexpr char kDispositionHeader[] = "Content-disposition:";
constexpr char kFilenameParam[] = "filename=";
constexpr size_t kFilenameParamLength = sizeof(kFilenameParam) - 1;

bool is_letter(char c) { return isalpha(static_cast<unsigned char>(c)) != 0; }

// Offset of the text after "filename=" within the header line, or npos.
size_t find_filename_param(const char* line, size_t length) {
  // Starts past the header name, which the caller has already matched. With "attachment;
  // filename=x" the scan stops at "attachment", finds no match, skips to the semicolon and then
  // matches at "filename=". The length test comes before memcmp so that it cannot read beyond the
  // line.
  size_t pos = sizeof(kDispositionHeader) - 1;
  for (;;) {
    while (pos < length && line[pos] && !is_letter(line[pos])) ++pos;
    if (pos >= length || !line[pos] || length - pos < kFilenameParamLength) return std::string::npos;
    if (memcmp(line + pos, kFilenameParam, kFilenameParamLength) == 0)
      return pos + kFilenameParamLength;
    while (pos < length && line[pos] != ';') ++pos;
  }
}

// file_name points into owned_name, so the string is stored first. The null destination makes
// tool_write_cb open the file, and name_from_header makes it refuse an existing one.
void point_body_at_header_name(OutStream& body, std::string name) {
  body.owned_name = std::move(name);
  body.file_name = body.owned_name.c_str();
  body.name_owned = true;
  body.name_from_header = true;
  body.regular_file = true;
  body.opened_here = false;
  body.destination = nullptr;
}

// Copies one header line to the dump; the head's closing blank line pushes
// it out, so that a full disk ends the transfer rather than going unseen.
bool dump_header_block(OutStream& dump, const char* data, size_t block) {
  // Cleared so that the report below cannot carry an error number left by an earlier call.
  errno = 0;
  bool ok = fwrite(data, 1, block, dump.destination) == block;
  const bool head_ends = (block == 2 && data[0] == '\r') || (block == 1 && data[0] == '\n');
  if (ok && head_ends) ok = fflush(dump.destination) == 0;
  if (!ok && !dump.write_failed) {
    dump.write_failed = true;
    output_failed(*dump.settings->global, "header dump",
                  dump.file_name ? dump.file_name : "to standard output", errno);
  }
  return ok;
}

}  // namespace

// For "dir/a.txt"; x=1 with its quotes, the opening quote becomes the terminator, the slash moves
// the start to a.txt, and the cut at the closing quote leaves a.txt. The result can be an empty
// string, which differs from nullopt; tool_write_cb later rejects such a name.
std::optional<std::string> parse_disposition_name(const char* text, size_t length) {
  std::string copy(text, strnlen(text, length));
  char terminator = ';';
  size_t start = 0;
  if (!copy.empty() && (copy[0] == '"' || copy[0] == '\'')) {
    terminator = copy[0];
    start = 1;
  }
  size_t slash = copy.rfind('/');
  if (slash != std::string::npos && slash >= start) {
    if (slash + 1 == copy.size()) return std::nullopt;
    start = slash + 1;
  }
  size_t backslash = copy.rfind('\\');
  if (backslash != std::string::npos && backslash >= start) {
    if (backslash + 1 == copy.size()) return std::nullopt;
    start = backslash + 1;
  }
  std::string name = copy.substr(start);
  for (char end : {terminator, '\r', '\n'}) {
    size_t cut = name.find(end);
    if (cut != std::string::npos) name.erase(cut);
  }
  return name;
}

// A status line starts the head of a new response (after a redirect, an
// authentication round or a proxy's CONNECT answer).
void keep_header_line(HeaderCallbackData& hdr, const char* data, size_t length) {
  if (length >= 5 && memcmp(data, "HTTP/", 5) == 0) hdr.last_response.clear();
  hdr.last_response.emplace_back(data, length);
}

size_t tool_header_cb(char* data, size_t size, size_t count, void* user) {
  auto* hdr = static_cast<HeaderCallbackData*>(user);
  size_t block = size * count;
  // Has to differ from the block size to signal an error, hence 1 for an empty block and 0
  // otherwise.
  size_t failure = block ? 0 : 1;
  OutStream* dump = hdr->header_dump;
  if (!dump || !dump->settings) return failure;

  if (dump->settings->dump_header && dump->destination && !dump_header_block(*dump, data, block))
    return 0;
  if (hdr->keep_headers) keep_header_line(*hdr, data, block);
  // The header name with its colon is 20 bytes, so a shorter line cannot hold a value and the
  // comparison below stays within the data.
  if (!hdr->take_name_from_header || block <= 20 || !hdr->body) return block;
  if (!Zarn_raw_nequal(data, kDispositionHeader, sizeof(kDispositionHeader) - 1)) return block;

  size_t value = find_filename_param(data, block);
  if (value == std::string::npos) return block;
  std::optional<std::string> name = parse_disposition_name(data + value, block - value);
  if (!name) return failure;
  point_body_at_header_name(*hdr->body, std::move(*name));
  // The first name wins; later Content-Disposition lines leave the output name alone.
  hdr->take_name_from_header = false;
  return block;
}

void report_saved_name(const OutStream& body) {
  if (!body.name_from_header || !body.destination || !body.file_name || !body.settings) return;
  if (body.settings->global->mute) return;
  zarn_mprintf("zarn: Saved to filename '%s'\n", body.file_name);
}

}  // namespace zarntool
