#include "core/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "cmdline/args.h"
#include "core/apply_settings.h"
#include "core/naming.h"
#include "codegen/easysrc.h"
#include "core/parallel.h"
#include "core/perform.h"
#include "core/transfer_state.h"
#include "glob/glob.h"
#include "transfer/dirs.h"
#include "transfer/writeout.h"
#include "util/messages.h"
#include "util/utils.h"

namespace zarntool {

namespace {

// State of one run_operation call.
struct Operation {
  Operation(GlobalSettings& g, TransferSettings& s) : global(g), settings(s) {}

  GlobalSettings& global;
  TransferSettings& settings;
  char error_buffer[ZARN_ERROR_SIZE] = {};
  int saved_no_progress = 0;
  int saved_body_to_terminal = 0;
  OptString query;
  OutStream header_dump;
  int result = 0;
  // With -Z: the URLs run through it, and `result` is the first failure's.
  std::unique_ptr<ParallelRunner> parallel;

  FILE* glob_errors() const { return global.show_error ? global.errors : nullptr; }
};

// One upload file of an entry and the URL pattern it is sent to.
struct UploadRound {
  Getout& entry;
  const OptString& output_template;
  OptString upload_file;
  std::unique_ptr<GlobPattern> url_glob;
  uint64_t url_count = 1;
  bool separator = false;
};

// Where a failing step of one URL goes next.
enum class UrlFailure { None, Report, Finish };

// The first of the certificate variables that is set supplies the default
// CA location, unless one was given or verification is off.
void apply_default_ca(TransferSettings& settings) {
  if (settings.cacert || settings.capath || settings.insecure) return;
  struct Source {
    const char* variable;
    bool is_dir;
  };
  for (const Source& source : {Source{"ZARN_CA_BUNDLE", false}, Source{"SSL_CERT_DIR", true},
                               Source{"SSL_CERT_FILE", false}}) {
    char* value = zarn_getenv(source.variable);
    if (!value) continue;
    (source.is_dir ? settings.capath : settings.cacert) = std::string(value);
    zarn_free(value);
    return;
  }
}

// Whether a -H line names the header `name` (to set, replace or remove it).
bool names_header(const char* line, const char* name) {
  size_t length = strlen(name);
  return Zarn_raw_nequal(line, name, length) && (line[length] == ':' || line[length] == ';');
}

bool user_set_header(const TransferSettings& s, const char* name) {
  for (const zarn_slist* node = s.header.get(); node; node = node->next)
    if (node->data && names_header(node->data, name)) return true;
  return false;
}

// --json: the body is JSON, and so is the answer wanted, unless the user's
// own -H lines say otherwise.
int add_json_headers(TransferSettings& s) {
  if (!s.json) return 0;
  for (const char* line : {"Content-Type: application/json", "Accept: application/json"}) {
    std::string name(line, strchr(line, ':'));
    if (!user_set_header(s, name.c_str()) && !s.header.append(line)) return ZARNE_OUT_OF_MEMORY;
  }
  return 0;
}

// -G moves the request data into the query; -d alone makes a POST.
int choose_request_kind(Operation& op) {
  TransferSettings& s = op.settings;
  if (!s.data) return 0;
  if (s.get) {
    op.query = std::move(*s.data);
    s.data.reset();
    return SetHTTPrequest(s, s.head ? HTTPREQ_HEAD : HTTPREQ_GET, s.request_kind) ? 2 : 0;
  }
  return SetHTTPrequest(s, HTTPREQ_SIMPLEPOST, s.request_kind) ? 2 : 0;
}

std::string join_query(const std::string& url, const std::string& query) {
  size_t separator = url.find("://");
  size_t path_start = separator == std::string::npos ? 0 : separator + 3;
  size_t slash = url.rfind('/');
  if (slash == std::string::npos || slash < path_start) return url + "/?" + query;
  char joiner = url.find('?', slash) != std::string::npos ? '&' : '?';
  return url + joiner + query;
}

bool more_than_one_auth_bit(long auth_type) {
  return std::popcount(static_cast<uint32_t>(auth_type & 0xFFFFFFFF)) > 1;
}

// Step 16: settles the local output file when there is one.
UrlFailure settle_output_file(Operation& op, UploadRound& round, UrlTransfer& t) {
  TransferSettings& s = op.settings;
  bool remote_name = (round.entry.flags & ENTRY_USE_REMOTE_NAME) != 0;
  if (!remote_name && !(t.output_name && *t.output_name != "-")) return UrlFailure::None;

  if (!t.output_name) {
    get_url_file_name(t.output_name, t.url);
    if ((!t.output_name || t.output_name->empty()) && !s.remote_header_name) {
      helpf(op.global.errors, "Remote file name has no length!\n");
      op.result = ZARNE_WRITE_ERROR;
      return UrlFailure::Finish;
    }
  } else if (round.url_glob) {
    std::string filled;
    int rc = glob_match_url(filled, *t.output_name, *round.url_glob);
    if (rc != 0) {
      warnf(s, "bad output glob!\n");
      op.result = rc;
      return UrlFailure::Finish;
    }
    t.output_name = std::move(filled);
  }
  if (!t.output_name) t.output_name = std::string();

  // With -J and no name in the URL the name can only come later, from the
  // server; there is nothing to create directories for yet.
  if (s.create_dirs && !t.output_name->empty()) {
    int rc = create_dir_hierarchy(t.output_name->c_str(), op.global.errors);
    if (rc != 0) {
      op.result = rc;
      return rc == ZARNE_WRITE_ERROR ? UrlFailure::Finish : UrlFailure::Report;
    }
  }
  int rc = outstream_bind_file(t.body, t.output_name->c_str());
  if (rc != 0) {
    op.result = rc;
    return UrlFailure::Finish;
  }
  return UrlFailure::None;
}

// Step 17: opens the upload source.
UrlFailure settle_upload_source(Operation& op, UrlTransfer& t) {
  if (!t.upload_file) return UrlFailure::None;
  TransferSettings& s = op.settings;
  const std::string& name = *t.upload_file;
  if (!stdin_upload(name)) {
    if (!add_file_name_to_url(op.global.handle, t.url, name)) {
      op.result = ZARNE_OUT_OF_MEMORY;
      return UrlFailure::Report;
    }
    // Without blocking: a FIFO's open would wait for its writer before any
    // time limit runs; its reads wait under the limit instead.
    int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
      helpf(op.global.errors, "Can't open '%s'!\n", name.c_str());
      if (fd >= 0) close(fd);
      op.result = ZARNE_READ_ERROR;
      return UrlFailure::Finish;
    }
    if (S_ISDIR(info.st_mode)) {
      // Reading a directory fails at once: the upload would be empty.
      helpf(op.global.errors, "Can't upload '%s': %s\n", name.c_str(), strerror(EISDIR));
      close(fd);
      op.result = ZARNE_READ_ERROR;
      return UrlFailure::Finish;
    }
    t.input.descriptor = fd;
    t.input.may_stall = !S_ISREG(info.st_mode);
    t.upload_opened = true;
    if (S_ISREG(info.st_mode)) t.upload_size = info.st_size;
    return UrlFailure::None;
  }
  if (s.proxy_anyauth || more_than_one_auth_bit(s.auth_type))
    warnf(s, "Using --anyauth or --proxy-anyauth with upload from stdin involves a big risk "
             "of it not working. Use a temporary file or a fixed auth type instead!\n");
  // A pipe or terminal is waited on under the time limit, "." too: a pause
  // on its empty non-blocking descriptor would wait for a resume that no
  // engine gives while it waits to send.
  struct stat info {};
  t.input.may_stall = fstat(STDIN_FILENO, &info) != 0 || !S_ISREG(info.st_mode);
  if (name == "." && op.global.stdin_flags < 0) op.global.stdin_flags = fcntl(STDIN_FILENO, F_GETFL);
  if (name == "." && zarnx_nonblock(STDIN_FILENO, 1) < 0)
    warnf(s, "fcntl failed on fd=%d: %s\n", STDIN_FILENO, strerror(errno));
  return UrlFailure::None;
}

// Step 19: a body on the terminal switches the library meter off.
void check_terminal(Operation& op, UrlTransfer& t) {
  GlobalSettings& g = op.global;
  if (output_expected(t.url, t.upload_file) && t.body.destination &&
      isatty(fileno(t.body.destination))) {
    g.no_progress = 1;
    g.body_to_terminal = 1;
  } else {
    g.no_progress = op.saved_no_progress;
    g.body_to_terminal = op.saved_body_to_terminal;
  }
}

void show_progress_line(Operation& op, UploadRound& round, UrlTransfer& t, uint64_t index) {
  if (round.url_count <= 1 || op.global.mute) return;
  zarn_mfprintf(op.global.errors, "\n[%lu/%lu]: %s --> %s\n", static_cast<unsigned long>(index + 1),
                static_cast<unsigned long>(round.url_count), t.url.c_str(),
                t.output_name ? t.output_name->c_str() : "<stdout>");
  if (round.separator) zarn_mprintf("%s%s\n", "--_zarn_--", t.url.c_str());
}

// Steps 20 to 24 once the URL, output and upload are settled.
UrlFailure transfer_url(Operation& op, UploadRound& round, UrlTransfer& t, uint64_t index) {
  TransferSettings& s = op.settings;
  if (t.upload_file && s.continue_at_current) s.continue_at = -1;
  check_terminal(op, t);
  show_progress_line(op, round, t, index);
  if (op.query) t.url = join_query(t.url, *op.query);

  int rc = apply_settings(op.global, s, t);
  if (rc != 0) {
    op.result = rc;
    return UrlFailure::Report;
  }
  PerformOutcome outcome = perform_with_retries(op.global, s, t, op.result);
  if (outcome == PerformOutcome::TruncateFailed) return UrlFailure::Finish;
  if (outcome == PerformOutcome::RecorderFailed) return UrlFailure::Report;
  if (op.global.progress_mode == 1 && t.progress.update_count) fputs("\n", t.progress.output);
  if (s.write_out) {
    WriteOutFacts facts{op.result, op.error_buffer, t.url_number, t.header_data.last_response};
    ourWriteOut(op.global.handle, t.body, s.write_out->c_str(), facts);
  }
  return op.result ? UrlFailure::Report : UrlFailure::None;
}

// A URL of a parallel run after its last attempt: its report, then its
// outputs closed. The operation's result is the first failure's.
void finish_parallel_url(Operation& op, ParallelItem& item, int result) {
  TransferSettings& s = op.settings;
  UrlTransfer& t = item.transfer;
  if (s.write_out) {
    WriteOutFacts facts{result, item.error, t.url_number, t.header_data.last_response};
    ourWriteOut(item.handle, t.body, s.write_out->c_str(), facts);
  }
  report_failure(op.global, result, item.error);
  result = outstream_finish(t.body, result, &t.header_data);
  if (t.upload_opened) close(t.input.descriptor);
  if (result && !op.result) op.result = result;
}

// Steps 20 to 22 for a parallel run: the URL's own handle gets every option,
// then the runner takes it.
UrlFailure start_parallel_url(Operation& op, std::unique_ptr<ParallelItem> item) {
  TransferSettings& s = op.settings;
  UrlTransfer& t = item->transfer;
  if (!item->handle) {
    op.result = ZARNE_OUT_OF_MEMORY;
    return UrlFailure::Report;
  }
  if (t.upload_file && s.continue_at_current) s.continue_at = -1;
  if (op.query) t.url = join_query(t.url, *op.query);
  // Option application writes to "the" handle; for this URL that is its own,
  // with nothing known about what it holds. The combined display replaces
  // each transfer's meter.
  GlobalSettings& g = op.global;
  ZARN* main_handle = g.handle;
  int saved_no_progress = g.no_progress;
  g.handle = item->handle;
  g.no_progress = 1;
  OptionShadow& shadow = op.parallel->shadow_for_new_handle();
  std::swap(g.option_shadow, shadow);
  int rc = apply_settings(g, s, t);
  std::swap(g.option_shadow, shadow);
  g.handle = main_handle;
  g.no_progress = saved_no_progress;
  if (rc != 0) {
    if (!op.result) op.result = rc;
    report_failure(op.global, rc, item->error);
    outstream_finish(t.body, rc, &t.header_data);
    if (t.upload_opened) close(t.input.descriptor);
    return UrlFailure::None;
  }
  op.parallel->add(std::move(item));
  return UrlFailure::None;
}

// One URL of an upload round; false when the round has no more URLs.
bool run_url(Operation& op, UploadRound& round, uint64_t index) {
  TransferSettings& s = op.settings;
  std::unique_ptr<ParallelItem> item;
  UrlTransfer local;
  if (op.parallel) item = std::make_unique<ParallelItem>();
  UrlTransfer& t = item ? item->transfer : local;
  outstream_reset(t.body, s);
  t.error_buffer = item ? item->error : op.error_buffer;
  t.header_dump = &op.header_dump;
  t.entry_flags = round.entry.flags;
  t.upload_file = round.upload_file;

  UrlFailure failure = UrlFailure::None;
  if (round.url_glob) {
    std::optional<std::string> next;
    int rc = glob_next_url(next, *round.url_glob);
    if (rc != 0) {
      op.result = rc;
      failure = UrlFailure::Report;
    } else if (!next) {
      return false;
    } else {
      t.url = std::move(*next);
    }
  } else if (index == 0) {
    t.url = *round.entry.url;
  } else {
    return false;
  }

  t.url_number = op.global.urls_started++;
  if (failure == UrlFailure::None) {
    t.output_name = round.output_template;
    failure = settle_output_file(op, round, t);
  }
  if (failure == UrlFailure::None) failure = settle_upload_source(op, t);
  if (failure == UrlFailure::None && item) {
    start_parallel_url(op, std::move(item));
    return true;
  }
  if (failure == UrlFailure::None) failure = transfer_url(op, round, t, index);
  if (failure == UrlFailure::Report) report_failure(op.global, op.result, t.error_buffer);

  op.result = outstream_finish(t.body, op.result, &t.header_data);
  if (t.upload_opened) close(t.input.descriptor);
  return true;
}

// Whether a loop over `count` items goes on after the current result.
bool keep_going(const Operation& op, uint64_t count) {
  if (op.parallel) return !op.parallel->stopped() && !result_is_fatal(op.result);
  return count > 1 ? !result_is_fatal(op.result) : op.result == 0;
}

// Steps 9 to 26 for one upload file (or the single round without upload).
bool run_upload_round(Operation& op, Getout& entry, const OptString& output_template,
                      GlobPattern* upload_glob, uint64_t upload_index) {
  UploadRound round{entry, output_template, std::nullopt, nullptr, 1, false};
  if (upload_glob) {
    int rc = glob_next_url(round.upload_file, *upload_glob);
    if (rc == ZARNE_OUT_OF_MEMORY) helpf(op.global.errors, "out of memory\n");
    if (rc != 0) op.result = rc;
  } else if (upload_index == 0 && entry.infile) {
    round.upload_file = entry.infile;
  }
  if ((upload_index > 0 || entry.infile) && !round.upload_file) return false;

  if (!op.settings.globoff && has_glob_syntax(*entry.url)) {
    int rc = glob_url(round.url_glob, *entry.url, round.url_count, op.glob_errors());
    if (rc != 0) {
      op.result = rc;
      return false;
    }
  }
  round.separator = (!output_template || *output_template == "-") && round.url_count > 1;
  for (uint64_t i = 0; i < round.url_count; ++i) {
    if (!run_url(op, round, i)) break;
    if (!keep_going(op, round.url_count)) break;
  }
  return true;
}

// Steps 5 to 27 for one URL entry; false when the operation must end.
bool run_entry(Operation& op, Getout& entry) {
  if (!entry.url) {
    entry.outfile.reset();
    entry.infile.reset();
    entry.flags = 0;
    return true;
  }
  OptString output_template = entry.outfile;
  std::unique_ptr<GlobPattern> upload_glob;
  uint64_t upload_count = 1;
  if (entry.infile && !op.settings.globoff) {
    int rc = glob_url(upload_glob, *entry.infile, upload_count, op.glob_errors());
    if (rc != 0) {
      op.result = rc;
      return false;
    }
  }
  for (uint64_t up = 0; up < upload_count; ++up) {
    if (!run_upload_round(op, entry, output_template, upload_glob.get(), up)) break;
    if (!keep_going(op, upload_count)) break;
  }
  entry.url.reset();
  entry.outfile.reset();
  entry.infile.reset();
  entry.flags = 0;
  return !result_is_fatal(op.result);
}

// URLs of the operation whose body goes to standard output.
uint64_t urls_to_stdout(Operation& op) {
  uint64_t count = 0;
  for (Getout* entry = op.settings.url_entries.get(); entry; entry = entry->next.get()) {
    if (!entry->url) continue;
    bool named = (entry->outfile && *entry->outfile != "-") ||
                 (entry->flags & ENTRY_USE_REMOTE_NAME);
    if (named) continue;
    uint64_t urls = 1;
    std::unique_ptr<GlobPattern> pattern;
    if (!op.settings.globoff && has_glob_syntax(*entry->url) &&
        glob_url(pattern, *entry->url, urls, nullptr) != 0)
      urls = 1;
    count += urls;
  }
  return count;
}

// With --libzarn, -Z runs the URLs one after another, as the program does.
int note_sequential_program() {
  SList& code = easysrc_sections().code;
  const char* lines[] = {
      "/* --parallel was given: this program runs the transfers one after another.",
      "   To run them at once, add the handles to a multi handle (zarn_multi_init). */",
  };
  for (const char* line : lines)
    if (int rc = easysrc_add(code, line)) return rc;
  return 0;
}

// -Z: bodies of transfers that run at once would be mixed on one stream.
bool start_parallel(Operation& op) {
  if (!op.settings.parallel) return true;
  // The generated program is a sequential one, and says so.
  if (op.global.libzarn) {
    op.result = note_sequential_program();
    return op.result == 0;
  }
  if (urls_to_stdout(op) > 1) {
    fprintf(op.global.errors,
            "zarn: --parallel: more than one transfer would write to standard output at "
            "once; give each URL an output file (-o, -O)\n");
    op.result = ZARNE_FAILED_INIT;
    return false;
  }
  op.parallel = std::make_unique<ParallelRunner>(
      op.global, op.settings,
      [&op](ParallelItem& item, int result) { finish_parallel_url(op, item, result); });
  return true;
}

void end_operation(Operation& op) {
  // The error text lives with this operation; the handle must not keep
  // pointing at it once the operation is gone.
  zarn_easy_setopt(op.global.handle, ZARNOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  op.global.option_shadow.forget(ZARNOPT_ERRORBUFFER);
  op.global.no_progress = op.saved_no_progress;
  op.global.body_to_terminal = op.saved_body_to_terminal;
  op.query.reset();
  clean_getout(op.settings);
  const int dump_result = header_dump_close(op.header_dump);
  if (op.result == 0) op.result = dump_result;
}

}  // namespace

int run_operation(GlobalSettings& global, TransferSettings& settings) {
  if (!settings.url_entries || !settings.url_entries->url) {
    helpf(global.errors, "no URL specified!\n");
    return ZARNE_FAILED_INIT;
  }
  Operation op(global, settings);
  op.saved_no_progress = global.no_progress;
  op.saved_body_to_terminal = global.body_to_terminal;

  apply_default_ca(settings);
  op.result = add_json_headers(settings);
  if (op.result == 0) op.result = choose_request_kind(op);
  if (op.result == 0) op.result = header_dump_open(op.header_dump, settings);
  if (op.result == 0 && start_parallel(op)) {
    for (Getout* entry = settings.url_entries.get(); entry; entry = entry->next.get())
      if (!run_entry(op, *entry)) break;
    if (op.parallel) op.parallel->finish();
    op.parallel.reset();
  }
  end_operation(op);
  return op.result;
}

}  // namespace zarntool
