// Options that place URLs and output names, steer messages and traces,
// control the run, and limit a transfer in time, size, range and protocol.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cmdline/config_file.h"
#include "cmdline/option_actions.h"
#include "cmdline/parsers.h"
#include "util/messages.h"

namespace zarntool {

namespace {

// ---- URL entries and output names

ArgResult url(OptionCall& c) {
  place_url(c.settings, c.arg);
  return ARG_OK;
}

ArgResult output(OptionCall& c) {
  place_outfile(c.settings, std::string(c.arg), false);
  return ARG_OK;
}

ArgResult remote_name(OptionCall& c) {
  // Passing no name, rather than an empty one, sets this apart from -o; the toggle travels along
  // so that "--no-remote-name" also goes through place_outfile.
  place_outfile(c.settings, std::nullopt, c.toggle);
  return ARG_OK;
}

ArgResult remote_name_all(OptionCall& c) {
  // Stores the entry flag itself instead of 1, or 0 for the "--no-" form.
  c.settings.remote_name_all = c.toggle ? ENTRY_USE_REMOTE_NAME : 0;
  return ARG_OK;
}

ArgResult upload_file(OptionCall& c) {
  place_upload(c.settings, c.arg);
  return ARG_OK;
}

ArgResult remote_header_name(OptionCall& c) {
  // This sees only an include setting made before this option is handled.
  if (c.settings.include) {
    warnf(c.settings, "--include and --remote-header-name cannot be combined.\n");
    return ARG_BAD_USE;
  }
  c.settings.remote_header_name = c.toggle;
  return ARG_OK;
}

ArgResult dump_header(OptionCall& c) { return copy_arg(c.settings.dump_header, c.arg); }
ArgResult create_dirs(OptionCall& c) { c.settings.create_dirs = c.toggle; return ARG_OK; }
ArgResult remote_time(OptionCall& c) { c.settings.remote_time = c.toggle; return ARG_OK; }
ArgResult xattr(OptionCall& c) { c.settings.xattr = c.toggle; return ARG_OK; }
ArgResult globoff(OptionCall& c) { c.settings.globoff = c.toggle; return ARG_OK; }

ArgResult buffer(OptionCall& c) {
  // -N switches buffering off; the long name --buffer switches it on.
  c.settings.no_buffer = c.single_letter ? 1 : !c.toggle;
  return ARG_OK;
}

ArgResult write_out(OptionCall& c) {
  // Without a leading '@' the argument is the format itself. "@-" reads it from standard input and
  // "@name" from that file.
  if (c.arg[0] != '@') return copy_arg(c.settings.write_out, c.arg);
  const char* name = c.arg + 1;
  const bool from_stdin = strcmp(name, "-") == 0;
  FILE* file = from_stdin ? stdin : fopen(name, "r");
  ArgResult result = file2string(c.settings.write_out, file);
  // Closing comes before the result is checked, so a failed read doesn't leak the file. Standard
  // input was not opened here and stays open for others.
  if (file && !from_stdin) fclose(file);
  if (result != ARG_OK) return result;
  if (!c.settings.write_out) warnf(c.settings, "Failed to read %s", from_stdin ? "<stdin>" : name);
  return ARG_OK;
}

// ---- messages, progress and trace

ArgResult silent(OptionCall& c) {
  c.global.mute = c.toggle;
  c.global.no_progress = c.toggle;
  // -1 means that nothing has decided about errors yet. "-s -S" sets 0 and then 1, while "-S -s"
  // sets 1 and leaves it alone, so both orders give a silent run that still shows errors.
  if (c.global.show_error == -1) c.global.show_error = !c.toggle;
  return ARG_OK;
}

ArgResult show_error(OptionCall& c) { c.global.show_error = c.toggle; return ARG_OK; }
ArgResult progress_bar(OptionCall& c) { c.global.progress_mode = c.toggle ? 1 : 0; return ARG_OK; }

// Stores the trace destination and kind; choosing another kind than the one
// chosen before gets a warning.
ArgResult choose_trace(OptionCall& c, const char* file, int type, const char* warning) {
  // The file and the kind are single fields shared by verbose, trace and trace_ascii, so the last
  // option wins. Kinds 1, 2 and 3 belong to --trace, --trace-ascii and --verbose. Repeating the
  // same kind, as in "-v -v", gives no warning.
  c.global.trace_file = std::string(file);
  if (c.global.trace_type != 0 && c.global.trace_type != type) warnf(c.settings, "%s", warning);
  c.global.trace_type = type;
  return ARG_OK;
}

ArgResult verbose(OptionCall& c) {
  if (!c.toggle) {
    // With the kind back at 0, a later --trace counts as the first choice and gives no warning.
    c.global.trace_type = 0;
    return ARG_OK;
  }
  return choose_trace(c, "%", 3, "-v, --verbose overrides an earlier trace/verbose option\n");
}

ArgResult trace(OptionCall& c) {
  return choose_trace(c, c.arg, 1, "--trace overrides an earlier trace/verbose option\n");
}

ArgResult trace_ascii(OptionCall& c) {
  return choose_trace(c, c.arg, 2, "--trace-ascii overrides an earlier trace/verbose option\n");
}

ArgResult trace_time(OptionCall& c) { c.global.trace_time = c.toggle; return ARG_OK; }

// Closes a message file an earlier --stderr opened.
void close_opened_errors(GlobalSettings& global) {
  // The flag records that the tool opened the stream itself; a stream it didn't open is never
  // closed here. Afterwards global.errors still points at the closed file, so the caller must
  // assign a new stream before any message is written.
  if (global.errors_opened && global.errors) fclose(global.errors);
  global.errors_opened = 0;
}

ArgResult error_stream(OptionCall& c) {
  if (strcmp(c.arg, "-") == 0) {
    // The file an earlier --stderr opened is closed here, so shut-down never
    // closes standard output in its place.
    close_opened_errors(c.global);
    c.global.errors = stdout;
    return ARG_OK;
  }
  // The new file is opened before the old one is closed. If that fails, the stream in use stays in
  // place to carry the report, and the command line goes on with ARG_OK.
  FILE* file = fopen(c.arg, "w");
  if (!file) {
    output_failed(c.global, "error file", c.arg, errno);
    return ARG_OK;
  }
  close_opened_errors(c.global);
  c.global.errors = file;
  c.global.errors_opened = 1;
  c.global.errors_name = c.arg;
  return ARG_OK;
}

ArgResult libzarn(OptionCall& c) { return copy_arg(c.global.libzarn, c.arg); }

// ---- program control

ArgResult next(OptionCall&) { return ARG_NEXT; }

ArgResult config(OptionCall& c) {
  // A nonzero result means failure. It only causes a warning, so the options after this one are
  // still handled.
  if (parseconfig(c.arg, c.global))
    warnf(c.settings, "error trying read config from the '%s' file\n", c.arg);
  return ARG_OK;
}

ArgResult disable(OptionCall&) { return ARG_OK; }
// Help, manual and version requests are result codes for the caller to act on. Their "--no-" forms
// are accepted and do nothing.
ArgResult help(OptionCall& c) { return c.toggle ? ARG_HELP : ARG_OK; }
ArgResult manual(OptionCall& c) { return c.toggle ? ARG_MANUAL : ARG_OK; }
ArgResult version(OptionCall& c) { return c.toggle ? ARG_VERSION : ARG_OK; }

ArgResult test_event(OptionCall& c) {
  warnf(c.settings, "--test-event is ignored unless a debug build!\n");
  return ARG_OK;
}

ArgResult metalink(OptionCall& c) {
  warnf(c.settings,
        "--metalink option is ignored because the binary is built without the Metalink "
        "support.\n");
  return ARG_OK;
}

// ---- transfer control

ArgResult continue_at(OptionCall& c) {
  TransferSettings& s = c.settings;
  // "-" asks for the resume position to be worked out later, and the offset is cleared so that no
  // earlier number lingers.
  if (strcmp(c.arg, "-") == 0) {
    s.continue_at_given = 1;
    s.continue_at_current = 1;
    s.continue_at = 0;
    return ARG_OK;
  }
  ArgResult result = str2offset(s.continue_at, c.arg);
  if (result != ARG_OK) return result;
  // Clears what an earlier "-C -" left, so in "-C - -C 100" the number 100 takes effect. Both
  // flags change only once the number has parsed.
  s.continue_at_current = 0;
  s.continue_at_given = 1;
  return ARG_OK;
}

void check_range_characters(const TransferSettings& settings, const char* text) {
  // Gives one warning at the first odd character and stops. It never refuses the range, which is
  // already stored by then.
  for (const char* p = text; *p; ++p) {
    if (isdigit(static_cast<unsigned char>(*p)) || *p == '-' || *p == ',') continue;
    warnf(settings,
          "Invalid character is found in given range. A specified range MUST have only digits "
          "in 'start'-'stop'. The server's response to this request is uncertain.\n");
    return;
  }
}

ArgResult range(OptionCall& c) {
  // Only a text that starts with a digit and holds no dash is completed: "500" becomes "500-".
  // "-500" and "0-499" are stored as typed. The buffer easily holds the longest 64-bit number with
  // its dash and terminator.
  if (isdigit(static_cast<unsigned char>(c.arg[0])) && !strchr(c.arg, '-')) {
    warnf(c.settings,
          "A specified range MUST include at least one dash (-). Appending one for you!\n");
    char appended[32];
    snprintf(appended, sizeof(appended), "%ld-", strtol(c.arg, nullptr, 10));
    c.settings.range = std::string(appended);
  } else {
    c.settings.range = std::string(c.arg);
  }
  check_range_characters(c.settings, c.arg);
  return ARG_OK;
}

ArgResult max_time(OptionCall& c) { return str2seconds(c.settings.max_time, c.arg); }
ArgResult connect_timeout(OptionCall& c) { return str2seconds(c.settings.connect_timeout, c.arg); }
ArgResult max_filesize(OptionCall& c) { return str2offset(c.settings.max_filesize, c.arg); }

ArgResult limit_rate(OptionCall& c) {
  char* unit = nullptr;
  errno = 0;
  // Base 0 lets the prefix choose the notation: "0x10" is 16 and "010" is 8. `unit` is left at the
  // first character that isn't part of the number, or at the start when there are no digits.
  long long value = strtoll(c.arg, &unit, 0);
  if (unit == c.arg || errno == ERANGE) return ARG_BAD_NUMBER;
  if (value < 0) return ARG_NEGATIVE;
  long long multiplier = 0;
  // A unit longer than one letter is as unknown as a wrong letter.
  const char unit_letter = strlen(unit) > 1 ? '?' : *unit;
  // "2k" gives 2 * 1024 = 2048, while "10KB" leaves a two-letter unit and ends in the default
  // case. The default returns, so the multiplier is at least 1 when the division below uses it.
  switch (unit_letter) {
    case '\0': case 'b': case 'B': multiplier = 1; break;
    case 'k': case 'K': multiplier = 1024; break;
    case 'm': case 'M': multiplier = 1024LL * 1024; break;
    case 'g': case 'G': multiplier = 1024LL * 1024 * 1024; break;
    default:
      warnf(c.settings, "unsupported rate unit. Use G, M, K or B!\n");
      return ARG_BAD_USE;
  }
  // A rate too large for the offset type is refused, not wrapped.
  if (value > LLONG_MAX / multiplier || value < LLONG_MIN / multiplier) return ARG_BAD_NUMBER;
  // One option sets the limit for both directions. The division above kept the product in range:
  // with G the largest value is 8589934591, since 8589934592 * 1024^3 would be 2^63.
  c.settings.limit_rate_send = c.settings.limit_rate_recv = value * multiplier;
  return ARG_OK;
}

ArgResult speed_limit(OptionCall& c) {
  ArgResult result = str2unum(c.settings.speed_limit, c.arg);
  if (result != ARG_OK) return result;
  // A limit needs a period and a period needs a limit, so each of the two options supplies a
  // default for the other while that is 0. The order doesn't matter: in "-Y 1000 -y 10" the 30 set
  // here is overwritten by 10, and in "-y 10 -Y 1000" the 1 is overwritten by 1000.
  if (c.settings.speed_time == 0) c.settings.speed_time = 30;
  return ARG_OK;
}

ArgResult speed_time(OptionCall& c) {
  ArgResult result = str2unum(c.settings.speed_time, c.arg);
  if (result != ARG_OK) return result;
  if (c.settings.speed_limit == 0) c.settings.speed_limit = 1;
  return ARG_OK;
}

ArgResult retry(OptionCall& c) { return str2unum(c.settings.retry, c.arg); }
ArgResult retry_delay(OptionCall& c) { return str2useconds(c.settings.retry_delay, c.arg); }
ArgResult retry_max_time(OptionCall& c) { return str2useconds(c.settings.retry_max_time, c.arg); }

ArgResult time_cond(OptionCall& c) {
  TransferSettings& s = c.settings;
  const char* text = c.arg;
  // The first character picks the condition and is stepped over, so the date or file name starts
  // after it. Without a sign the condition is the same as for '+'.
  switch (*text) {
    case '+': s.time_cond = 1; ++text; break;
    case '-': s.time_cond = 2; ++text; break;
    case '=': s.time_cond = 3; ++text; break;
    default: s.time_cond = 1; break;
  }
  time_t now = time(nullptr);
  s.time_value = static_cast<long>(zarn_getdate(text, &now));
  // -1 is the answer for text that is no date. Dates are tried first, so a file whose name reads
  // as a date is not looked up. For "-old.txt" the condition is 2 and the time is the modification
  // time of "old.txt".
  if (s.time_value != -1) return ARG_OK;
  // Not a date: perhaps the name of a file whose time is meant.
  struct stat info;
  if (stat(text, &info) == 0) {
    s.time_value = static_cast<long>(info.st_mtime);
  } else {
    // Condition 0 cancels the one chosen by the sign above, so the transfer goes ahead
    // unconditionally.
    s.time_cond = 0;
    warnf(s,
          "Illegal date format for -z, --timecond (and not a file name). Disabling time "
          "condition. See zarn_getdate(3) for valid date syntax.\n");
  }
  return ARG_OK;
}

ArgResult retry_connrefused(OptionCall& c) {
  c.settings.retry_connrefused = c.toggle;
  return ARG_OK;
}

ArgResult retry_all_errors(OptionCall& c) {
  c.settings.retry_all_errors = c.toggle;
  return ARG_OK;
}

ArgResult parallel(OptionCall& c) {
  c.settings.parallel = c.toggle;
  return ARG_OK;
}

// At least one transfer at a time, and no more than kMaxParallel.
ArgResult parallel_max(OptionCall& c) {
  long value = 0;
  // The short test relies on ARG_OK being zero; any other result is passed straight on.
  if (ArgResult rc = str2num(value, c.arg)) return rc;
  if (value < 1) return ARG_BAD_NUMBER;
  // Too large a value is lowered without a message, while 0 and negative numbers were refused
  // above. std::min needs both operands to have the same type, so kMaxParallel has to be a long
  // like `value`.
  c.settings.parallel_max = std::min(value, kMaxParallel);
  return ARG_OK;
}

ArgResult max_redirs(OptionCall& c) {
  ArgResult result = str2num(c.settings.max_redirs, c.arg);
  if (result != ARG_OK) return result;
  // -1 is the lowest number accepted; -2 is refused.
  return c.settings.max_redirs < -1 ? ARG_BAD_NUMBER : ARG_OK;
}

ArgResult location(OptionCall& c) { c.settings.location = c.toggle; return ARG_OK; }

ArgResult location_trusted(OptionCall& c) {
  // Trusting implies following, so both flags move together, also for the "--no-" form. A later
  // "--no-location" clears only the first.
  c.settings.location = c.toggle;
  c.settings.location_trusted = c.toggle;
  return ARG_OK;
}

ArgResult proto(OptionCall& c) {
  // Records that the option was given, whatever the parse makes of its argument. proto2num reports
  // failure with a nonzero value, which becomes ARG_BAD_USE here.
  c.settings.proto_given = 1;
  return proto2num(c.settings, c.settings.proto, c.arg) ? ARG_BAD_USE : ARG_OK;
}

ArgResult proto_redir(OptionCall& c) {
  c.settings.proto_redir_given = 1;
  return proto2num(c.settings, c.settings.proto_redir, c.arg) ? ARG_BAD_USE : ARG_OK;
}

// Pairs option table codes with the functions above. A code has to be spelled exactly as in that
// table, including case: "y" is speed_time and "Y" is speed_limit. A new option of this family
// needs a row in both places.
constexpr ActionRow kGeneral[] = {
    {"*", url},           {"o", output},          {"O", remote_name},
    {"Oa", remote_name_all}, {"T", upload_file},  {"J", remote_header_name},
    {"D", dump_header},   {"*r", create_dirs},    {"R", remote_time},
    {"~", xattr},         {"N", buffer},          {"g", globoff},
    {"w", write_out},     {"s", silent},          {"S", show_error},
    {"#", progress_bar},  {"v", verbose},         {"*g", trace},
    {"*h", trace_ascii},  {"$o", trace_time},     {"*v", error_stream},
    {"$z", libzarn},      {":", next},            {"K", config},
    {"q", disable},       {"h", help},            {"M", manual},
    {"V", version},       {"$L", test_event},     {"$J", metalink},
    {"C", continue_at},   {"r", range},           {"m", max_time},
    {"*c", connect_timeout}, {"*y", max_filesize}, {"*i", limit_rate},
    {"Y", speed_limit},   {"y", speed_time},      {"$g", retry},
    {"$h", retry_delay},  {"$i", retry_max_time}, {"z", time_cond},
    {"*s", max_redirs},   {"L", location},        {"Lt", location_trusted},
    {"$D", proto},        {"$E", proto_redir},
    {"$M", retry_connrefused}, {"$N", retry_all_errors},
    {"Z", parallel},      {"$P", parallel_max},
};

}  // namespace

std::span<const ActionRow> general_actions() { return kGeneral; }

}  // namespace zarntool
