// What moves: a file down (RETR), a file up (STOR, APPE), a listing
// (LIST, NLST or the caller's own command), with the questions asked first
// (MDTM, SIZE) and the final reply waited for and checked.
#include <cinttypes>
#include <cstdlib>
#include <vector>

#include "core/transfer.h"
#include "proto/ftp/dialogue.h"
#include "proto/ftp/wire.h"
#include "util/dates.h"
#include "util/uninitialized_buffer.h"

namespace zarn::ftp {

namespace {

// Data connections move whole files: a large buffer halves the system
// calls of a small one. ZARNOPT_BUFFERSIZE still decides when it is set.
constexpr size_t kDataBuffer = 256 * 1024;

size_t data_buffer_size(const Transfer& t) {
  return t.opts.buffersize > 0 ? t.buffer_size() : kDataBuffer;
}

// Accepts bare digits only: a sign, a blank or a suffix fails. The limit of 18 digits keeps the
// value below 10^18, which fits a 64-bit offset, so the loop needs no overflow test. `out` is
// written only on success, so a caller's default survives a failure.
bool parse_offset(std::string_view text, zarn_off_t& out) {
  if (text.empty() || text.size() > 18) return false;
  zarn_off_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

// The byte count a "150 Opening ... (1234 bytes)" reply announces, or -1.
zarn_off_t announced_size(std::string_view text) {
  // Searching backwards takes the last " bytes)" and the nearest parenthesis before it, so
  // brackets in a file name do no harm: "Opening a(1).txt (1234 bytes)" gives 1234.
  const std::size_t close = text.rfind(" bytes)");
  if (close == std::string_view::npos) return -1;
  const std::size_t open = text.rfind('(', close);
  if (open == std::string_view::npos) return -1;
  zarn_off_t value = -1;
  return parse_offset(text.substr(open + 1, close - open - 1), value) ? value : -1;
}

}  // namespace

// session_->type holds the type the server last accepted, so asking for the same one again costs
// no round trip. It changes only after a 2xx reply; after a refusal the old value still stands.
ZARNcode Dialogue::set_type(char type) {
  if (session_->type == type) return ZARNE_OK;
  Reply reply;
  const std::string text = std::string("TYPE ") + type;
  if (ZARNcode rc = command(text, reply)) return rc;
  if (reply.kind() != 2) return refused(ZARNE_FTP_COULDNT_SET_TYPE, text, reply);
  session_->type = type;
  return ZARNE_OK;
}

// ---- download -------------------------------------------------------------

ZARNcode Dialogue::retrieve() {
  // The questions come first, so an unmet time condition, a header-only request, an empty span or
  // a known size over the limit ends the call before a data connection is prepared. An unmet
  // condition counts as success.
  bool go_on = true;
  if (ZARNcode rc = check_time_condition(go_on)) return rc;
  if (!go_on) return ZARNE_OK;
  const bool ascii = t_.opts.transfertext || path_.type == TypeCode::ascii;
  // The type is set before SIZE is asked, because a server's answer can differ between ASCII and
  // binary.
  if (ZARNcode rc = set_type(ascii ? 'A' : 'I')) return rc;
  zarn_off_t size = -1;
  if (ZARNcode rc = ask_size(size)) return rc;
  if (t_.opts.nobody) return send_file_headers(size);
  Span span;
  if (ZARNcode rc = choose_span(size, span)) return rc;
  // Zero covers an empty file as well as a resume at the very end, such as offset 500 of 500
  // bytes. An unknown length is negative and goes on.
  if (span.length == 0) {
    t_.infof("Nothing left to transfer: the file is complete already");
    return ZARNE_OK;
  }
  // An unknown length passes this test, so the limit is tested again once the preliminary reply
  // may have announced a size.
  if (t_.opts.maxfilesize > 0 && span.length > t_.opts.maxfilesize) {
    return t_.failf(ZARNE_FILESIZE_EXCEEDED, "The file is %" PRId64 " bytes, over the limit of %" PRId64,
                    static_cast<int64_t>(span.length), static_cast<int64_t>(t_.opts.maxfilesize));
  }
  t_.set_download_total(span.length);
  if (ZARNcode rc = run_quotes(t_.opts.prequote)) return rc;
  const std::string retr = "RETR " + path_.file;
  if (ZARNcode rc = prepare_data(retr)) return rc;
  // REST goes out after prepare_data and right before RETR, because the offset applies to the
  // transfer command that follows it. Going on without a 350 could deliver bytes from the wrong
  // place in the file.
  if (span.first > 0) {
    Reply reply;
    const std::string rest = "REST " + std::to_string(span.first);
    if (ZARNcode rc = command(rest, reply)) return rc;
    if (reply.code != 350) return refused(ZARNE_FTP_COULDNT_USE_REST, rest, reply);
  }
  t_.mark_pretransfer();
  Reply preliminary;
  if (ZARNcode rc = command(retr, preliminary)) return rc;
  // A 1xx reply promises data and leaves a final reply still to come, which receive_data reads.
  // Code 550 gets an error of its own, so that a missing file can be told from other refusals.
  if (preliminary.kind() != 1) {
    if (preliminary.code == 550) return refused(ZARNE_REMOTE_FILE_NOT_FOUND, retr, preliminary);
    return refused(ZARNE_FTP_COULDNT_RETR_FILE, retr, preliminary);
  }
  zarn_off_t expected = span.length;
  // The announced size is used only when the length is unknown. Under ignore_content_length it
  // still sets the download total but leaves `expected` at -1, so it affects neither the limit
  // below nor the check for a short file.
  if (expected < 0) {
    const zarn_off_t announced = announced_size(preliminary.last_text());
    if (announced >= 0 && !t_.opts.ignore_content_length) expected = announced;
    if (announced >= 0) t_.set_download_total(announced);
  }
  if (t_.opts.maxfilesize > 0 && expected > t_.opts.maxfilesize) {
    // The server has already accepted RETR and its final reply is unread, so the next command on
    // this control connection would get the wrong answer.
    reusable_ = false;
    return t_.failf(ZARNE_FILESIZE_EXCEEDED, "The file is %" PRId64 " bytes, over the limit of %" PRId64,
                    static_cast<int64_t>(expected), static_cast<int64_t>(t_.opts.maxfilesize));
  }
  if (ZARNcode rc = accept_data()) return rc;
  if (ZARNcode rc = secure_data()) return rc;
  // A range that ends before the file does is cut off here.
  const bool cut = span.length >= 0 && (size < 0 || span.first + span.length < size);
  // With a size of 1000, range 0-99 has 0 + 100 < 1000 and is cut; range 900-999 reaches the end,
  // so the server finishes by itself and the 100 bytes are checked. A known length with an unknown
  // size is treated as cut.
  return receive_data(span, cut ? -1 : expected, cut);
}

// MDTM is sent only if the file time, a time condition or a header-only request calls for it. A
// reply without a usable time is no error: go_on stays true.
ZARNcode Dialogue::check_time_condition(bool& go_on) {
  go_on = true;
  const bool condition = t_.opts.timecondition != ZARN_TIMECOND_NONE;
  if (!t_.opts.filetime && !condition && !t_.opts.nobody) return ZARNE_OK;
  Reply reply;
  if (ZARNcode rc = command("MDTM " + path_.file, reply)) return rc;
  std::optional<int64_t> mtime;
  if (reply.code == 213) mtime = parse_mdtm_reply(reply.last_text());
  if (!mtime) {
    if (condition) t_.infof("The server gave no modification time; the time condition is skipped");
    return ZARNE_OK;
  }
  // Kept for send_file_headers, which leaves out Last-Modified while this is negative.
  modified_ = *mtime;
  if (t_.opts.filetime) t_.info.filetime = static_cast<long>(*mtime);
  if (condition) go_on = t_.time_condition_met(*mtime);
  return ZARNE_OK;
}

// A `size` of -1 means the server gave none, and a download goes on without it. A 550 is fatal
// only for a header-only request, where no RETR follows to reveal a missing file.
ZARNcode Dialogue::ask_size(zarn_off_t& size) {
  size = -1;
  Reply reply;
  const std::string text = "SIZE " + path_.file;
  if (ZARNcode rc = command(text, reply)) return rc;
  if (reply.code == 213) {
    if (auto value = parse_size_reply(reply.last_text())) size = *value;
  } else if (reply.code == 550 && t_.opts.nobody) {
    return refused(ZARNE_REMOTE_FILE_NOT_FOUND, text, reply);
  }
  return ZARNE_OK;
}

// Presents the SIZE and MDTM answers as HTTP-style header lines. An unknown size or time drops its
// line.
ZARNcode Dialogue::send_file_headers(zarn_off_t size) {
  std::vector<std::string> lines;
  if (size >= 0) lines.push_back("Content-Length: " + std::to_string(size) + "\r\n");
  lines.push_back("Accept-ranges: bytes\r\n");
  if (modified_ >= 0) lines.push_back("Last-Modified: " + http_date(modified_) + "\r\n");
  for (const std::string& line : lines) {
    if (ZARNcode rc = t_.deliver_header(line.data(), line.size())) return rc;
  }
  return ZARNE_OK;
}

// Works out the first offset and the length, where a negative length means unknown. A non-empty
// range wins, and resume_from is then not looked at.
ZARNcode Dialogue::choose_span(zarn_off_t size, Span& span) {
  span = Span{};
  const auto& range = t_.opts.range;
  if (range && !range->empty()) {
    std::string_view text = *range;
    const std::size_t dash = text.find('-');
    zarn_off_t from = 0, to = 0;
    const std::string_view from_text = text.substr(0, dash);
    const std::string_view to_text = dash == std::string_view::npos ? "" : text.substr(dash + 1);
    if (dash == std::string_view::npos || text.find(',') != std::string_view::npos) {
      return t_.failf(ZARNE_RANGE_ERROR, "FTP takes one range \"first-last\", not \"%s\"", range->c_str());
    }
    if (from_text.empty()) {
      if (!parse_offset(to_text, to)) return t_.failf(ZARNE_RANGE_ERROR, "Bad range \"%s\"", range->c_str());
      if (size < 0) return t_.failf(ZARNE_RANGE_ERROR, "A range from the end needs the file's size");
      // "-100" asks for the last 100 bytes: a size of 1000 gives first 900 and length 100. With a
      // size of 50 the max holds first at 0 and the whole file is taken.
      span.first = std::max<zarn_off_t>(0, size - to);
      span.length = size - span.first;
      return ZARNE_OK;
    }
    if (!parse_offset(from_text, from)) return t_.failf(ZARNE_RANGE_ERROR, "Bad range \"%s\"", range->c_str());
    span.first = from;
    if (to_text.empty()) {
      span.length = size >= 0 ? size - from : -1;
    } else {
      if (!parse_offset(to_text, to) || to < from)
        return t_.failf(ZARNE_RANGE_ERROR, "Bad range \"%s\"", range->c_str());
      // Both ends are inclusive, hence the + 1 below: "100-199" is 100 bytes. An end past the file
      // is pulled back, so a size of 150 makes `to` 149 and the length 50.
      if (size >= 0) to = std::min(to, size - 1);
      span.length = to - from + 1;
    }
    if (size >= 0 && from >= size && size > 0) {
      return t_.failf(ZARNE_RANGE_ERROR, "The range starts at %" PRId64 ", past the file's %" PRId64 " bytes",
                      static_cast<int64_t>(from), static_cast<int64_t>(size));
    }
    return ZARNE_OK;
  }
  const zarn_off_t resume = t_.opts.resume_from;
  // A negative resume_from has a meaning only for uploads, in resume_offset, and is passed over
  // here.
  if (resume > 0) {
    if (size >= 0 && resume > size) {
      return t_.failf(ZARNE_BAD_DOWNLOAD_RESUME,
                      "Cannot resume at offset %" PRId64 ": the file has only %" PRId64 " bytes",
                      static_cast<int64_t>(resume), static_cast<int64_t>(size));
    }
    span.first = resume;
  }
  span.length = size >= 0 ? size - span.first : -1;
  return ZARNE_OK;
}

// Serves both retrieve() and list(). With `cut` set, reading stops after span.length bytes;
// otherwise the span is not consulted and data runs until the server closes. `expected` is the
// count to verify, or -1 for no check.
ZARNcode Dialogue::receive_data(const Span& span, zarn_off_t expected, bool cut) {
  t_.mark_starttransfer();
  UninitializedBuffer buffer(data_buffer_size(t_));
  zarn_off_t received = 0;
  const zarn_off_t wanted = cut ? span.length : -1;
  while (wanted < 0 || received < wanted) {
    size_t got = 0;
    if (ZARNcode rc = data_->recv_some(t_, buffer.data(), buffer.size(), got)) {
      reusable_ = false;
      return rc;
    }
    if (got == 0) break;
    t_.count_download_wire(got);
    size_t deliver = got;
    // The last read can run past the range: with 100 wanted, 60 received and 80 just read, only 40
    // are delivered. `received` still grows by all 80, which ends the loop.
    if (wanted >= 0) deliver = static_cast<size_t>(std::min<zarn_off_t>(got, wanted - received));
    received += static_cast<zarn_off_t>(got);
    if (ZARNcode rc = t_.deliver_body(buffer.data(), deliver)) {
      reusable_ = false;
      return rc;
    }
  }
  // Closing must come before reading the reply: after a cut the server may still be sending, and
  // it would not answer until it sees the close.
  close_data();
  Reply reply;
  if (ZARNcode rc = read_reply(reply)) return rc;
  if (cut) {
    // Closing the data connection early makes servers answer 426 or 451.
    return reply.kind() == 2 || reply.kind() == 4 ? ZARNE_OK
                                                    : refused(ZARNE_FTP_COULDNT_RETR_FILE, "RETR", reply);
  }
  // Tested before the reply's kind, so a short file is reported with both counts even if the
  // server claims success. Receiving more than expected passes.
  if (expected >= 0 && received < expected) {
    return t_.failf(ZARNE_PARTIAL_FILE,
                    "The data connection closed after %" PRId64 " of %" PRId64 " bytes (the server said \"%s\")",
                    static_cast<int64_t>(received), static_cast<int64_t>(expected),
                    std::string(reply.last_line()).c_str());
  }
  if (reply.kind() != 2) return refused(ZARNE_PARTIAL_FILE, "the transfer", reply);
  return ZARNE_OK;
}

// ---- upload ------------------------------------------------------------------

ZARNcode Dialogue::store() {
  const bool ascii = t_.opts.transfertext || path_.type == TypeCode::ascii;
  if (ZARNcode rc = set_type(ascii ? 'A' : 'I')) return rc;
  zarn_off_t offset = 0;
  if (ZARNcode rc = resume_offset(offset)) return rc;
  // The local input is moved past the part that is not to be sent again: offset 400 of an
  // infilesize of 1000 leaves an upload total of 600.
  if (offset > 0) {
    if (ZARNcode rc = t_.skip_upload(offset)) return rc;
  }
  if (t_.opts.infilesize >= 0) t_.set_upload_total(t_.opts.infilesize - offset);
  if (ZARNcode rc = run_quotes(t_.opts.prequote)) return rc;
  // A positive offset forces APPE, because STOR would replace what the server already holds.
  const bool append = t_.opts.append || offset > 0;
  const std::string stor = (append ? "APPE " : "STOR ") + path_.file;
  if (ZARNcode rc = prepare_data(stor)) return rc;
  t_.mark_pretransfer();
  Reply preliminary;
  if (ZARNcode rc = command(stor, preliminary)) return rc;
  if (preliminary.kind() != 1) return refused(ZARNE_UPLOAD_FAILED, stor, preliminary);
  if (ZARNcode rc = accept_data()) return rc;
  if (ZARNcode rc = secure_data()) return rc;
  // send_data closes the data connection on success, which tells the server that the file has
  // ended; only then can its final reply be awaited.
  if (ZARNcode rc = send_data()) return rc;
  Reply reply;
  if (ZARNcode rc = read_reply(reply)) return rc;
  if (reply.kind() != 2) return refused(ZARNE_UPLOAD_FAILED, stor, reply);
  return ZARNE_OK;
}

ZARNcode Dialogue::resume_offset(zarn_off_t& offset) {
  offset = t_.opts.resume_from;
  if (offset >= 0) return ZARNE_OK;
  // -1: go on where the remote copy ends.
  Reply reply;
  const std::string text = "SIZE " + path_.file;
  if (ZARNcode rc = command(text, reply)) return rc;
  // Clears the negative marker before the reply is examined, so a 213 with unreadable text also
  // means uploading from the start.
  offset = 0;
  if (reply.code == 213) {
    if (auto value = parse_size_reply(reply.last_text())) offset = *value;
  } else {
    t_.infof("The server gave no size for the file; uploading all of it");
  }
  return ZARNE_OK;
}

ZARNcode Dialogue::send_data() {
  t_.mark_starttransfer();
  UninitializedBuffer buffer(data_buffer_size(t_));
  while (true) {
    size_t got = 0;
    ZARNcode rc = t_.read_upload(buffer.data(), buffer.size(), got);
    // ZARNE_AGAIN means no input for now, not a failure: wait for the send side to be unpaused,
    // then ask again. Zero bytes with success is the end of the input.
    if (rc == ZARNE_AGAIN) {
      if (ZARNcode wait_rc = t_.wait_unpaused(t_.pause.send)) return wait_rc;
      continue;
    }
    if (rc) {
      reusable_ = false;
      return rc;
    }
    if (got == 0) break;
    if (ZARNcode send_rc = data_->send_all(t_, buffer.data(), got)) {
      reusable_ = false;
      return send_rc;
    }
    t_.count_upload(got);
  }
  drain_data();
  close_data();
  return ZARNE_OK;
}

// ---- listing -------------------------------------------------------------------

ZARNcode Dialogue::list() {
  // Listings are text, so ASCII is set whatever transfertext says.
  if (ZARNcode rc = set_type('A')) return rc;
  std::string text;
  // A custom command is sent as it stands, with no directory added. Otherwise only
  // ZARNFTPMETHOD_NOCWD names the directory; the other methods send a bare command, which lists
  // the current one.
  if (t_.opts.customrequest && !t_.opts.customrequest->empty()) {
    text = *t_.opts.customrequest;
  } else {
    text = t_.opts.dirlistonly ? "NLST" : "LIST";
    if (t_.opts.ftp_filemethod == ZARNFTPMETHOD_NOCWD && !path_.dir_text.empty()) text += " " + path_.dir_text;
  }
  if (t_.opts.nobody) return ZARNE_OK;
  if (ZARNcode rc = run_quotes(t_.opts.prequote)) return rc;
  if (ZARNcode rc = prepare_data(text)) return rc;
  t_.mark_pretransfer();
  Reply preliminary;
  if (ZARNcode rc = command(text, preliminary)) return rc;
  if (preliminary.kind() != 1) return refused(ZARNE_FTP_COULDNT_RETR_FILE, text, preliminary);
  if (ZARNcode rc = accept_data()) return rc;
  if (ZARNcode rc = secure_data()) return rc;
  // No length is known for a listing, so the server's close and a 2xx final reply are what mark it
  // complete.
  return receive_data(Span{}, -1, false);
}

}  // namespace zarn::ftp
