/*
 * Prints the report that follows a transfer by walking a format string and replacing its
 * references. ourWriteOut wraps the library handle and the tool's own facts in a WriteOutSource,
 * and write_out_report reads values through that source alone, so it can run without a handle. A
 * name is looked up in kVariables, whose entry tells variable_text which query to call and how to
 * format the result; json_report runs the same table through the same function. A value that is
 * not known prints nothing in the plain report and null in the JSON one. Write errors on standard
 * output are checked once, after the whole report.
 */
#include "transfer/writeout.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "core/settings.h"
#include "util/messages.h"
#include "util/utils.h"

namespace zarntool {

namespace {

// Picks both the query that fetches a value and the way it is printed; is_json_number also decides
// by it whether the JSON report quotes the value.
enum class Shown {
  Text, Code, Seconds, Rate, Count, Bytes, FileName,
  // Facts the tool knows itself rather than the library's information items.
  ExitCode, ErrorMessage, HttpVersion, UrlNumber,
  // Directives: they print no value of their own.
  Json, OnError,
};

struct WriteOutVariable {
  const char* name;
  // Passed to the query that shown selects, so the item's type has to match: a long for Code and
  // Count, a double for Rate, a 64-bit offset for Seconds and Bytes, a string for Text.
  long info;  // 0 for the facts the tool knows itself
  Shown shown;
};

// Longs print as "%ld" (Count) or "%03ld" (Code), rates (doubles) as
// "%.3f". Times and sizes come from the library's exact 64-bit items
// (microseconds, bytes) and print as seconds with three decimals and as
// whole numbers.
constexpr WriteOutVariable kVariables[] = {
    {"url_effective", 0x100001, Shown::Text},
    {"http_code", 0x200002, Shown::Code},
    {"response_code", 0x200002, Shown::Code},
    {"http_connect", 0x200016, Shown::Code},
    {"time_total", 0x600035, Shown::Seconds},
    {"time_namelookup", 0x600036, Shown::Seconds},
    {"time_connect", 0x600037, Shown::Seconds},
    {"time_appconnect", 0x600038, Shown::Seconds},
    {"time_pretransfer", 0x600039, Shown::Seconds},
    {"time_starttransfer", 0x60003A, Shown::Seconds},
    {"size_header", 0x20000B, Shown::Count},
    {"size_request", 0x20000C, Shown::Count},
    {"size_download", 0x600030, Shown::Bytes},
    {"size_upload", 0x60002F, Shown::Bytes},
    {"speed_download", 0x300009, Shown::Rate},
    {"speed_upload", 0x30000A, Shown::Rate},
    {"content_type", 0x100012, Shown::Text},
    {"num_connects", 0x20001A, Shown::Count},
    {"time_redirect", 0x60003B, Shown::Seconds},
    {"num_redirects", 0x200014, Shown::Count},
    {"ftp_entry_path", 0x10001E, Shown::Text},
    {"redirect_url", 0x10001F, Shown::Text},
    {"ssl_verify_result", 0x20000D, Shown::Count},
    {"filename_effective", 0, Shown::FileName},
    {"remote_ip", 0x100020, Shown::Text},
    {"remote_port", 0x200028, Shown::Count},
    {"local_ip", 0x100029, Shown::Text},
    {"local_port", 0x20002A, Shown::Count},
    {"exitcode", 0, Shown::ExitCode},
    {"errormsg", 0, Shown::ErrorMessage},
    {"http_version", ZARNINFO_HTTP_VERSION, Shown::HttpVersion},
    {"urlnum", 0, Shown::UrlNumber},
    {"json", 0, Shown::Json},
    {"onerror", 0, Shown::OnError},
};

constexpr char kHeaderPrefix[] = "header{";

// Compares whole names without regard to ASCII case, so "HTTP_Code" finds http_code while "http"
// finds nothing. The result points into the static table, or is nullptr for an unknown name.
const WriteOutVariable* find_variable(const std::string& name) {
  for (const WriteOutVariable& var : kVariables)
    if (Zarn_raw_equal(var.name, name.c_str())) return &var;
  return nullptr;
}

// The format must take exactly one long; 32 bytes hold any 64-bit value with its sign.
std::string printed_long(const char* format, long value) {
  char text[32];
  snprintf(text, sizeof text, format, value);
  return text;
}

// The format must take exactly one double. A text longer than 63 characters is cut by snprintf,
// not written past the buffer.
std::string printed_double(const char* format, double value) {
  char text[64];
  snprintf(text, sizeof text, format, value);
  return text;
}

// Versions not listed, and an unset one, read as "0".
const char* http_version_text(long version) {
  switch (version) {
    case ZARN_HTTP_VERSION_1_0: return "1.0";
    case ZARN_HTTP_VERSION_1_1: return "1.1";
    case ZARN_HTTP_VERSION_2_0: return "2";
    default: return "0";
  }
}

// What a reference prints, or nothing when the value is not known.
std::optional<std::string> variable_text(const WriteOutVariable& var, const WriteOutSource& source) {
  auto info = static_cast<ZARNINFO>(var.info);
  switch (var.shown) {
    case Shown::Text: {
      const char* text = nullptr;
      // Success alone is not enough: the query may return 0 and leave a null pointer, which counts
      // as not known.
      if (source.get_text && source.get_text(info, &text) == 0 && text) return std::string(text);
      return std::nullopt;
    }
    case Shown::Code:
    case Shown::Count: {
      long value = 0;
      if (source.get_long && source.get_long(info, &value) == 0)
        return printed_long(var.shown == Shown::Code ? "%03ld" : "%ld", value);
      return std::nullopt;
    }
    case Shown::Rate: {
      double value = 0;
      if (source.get_double && source.get_double(info, &value) == 0)
        return printed_double("%.3f", value);
      return std::nullopt;
    }
    case Shown::Seconds: {
      zarn_off_t us = 0;
      if (!source.get_offset || source.get_offset(info, &us) != 0) return std::nullopt;
      // Rounds to the nearest millisecond in whole numbers, so no floating-point error gets in:
      // 1234567 us becomes 1235067 / 1000 = 1235 ms and prints as "1.235".
      const long long ms = (static_cast<long long>(us) + 500) / 1000;
      char text[32];
      // The remainder is padded to three digits; without that, 1005 ms would print as "1.5"
      // instead of "1.005".
      snprintf(text, sizeof text, "%lld.%03lld", ms / 1000, ms % 1000);
      return std::string(text);
    }
    case Shown::Bytes: {
      zarn_off_t value = 0;
      if (!source.get_offset || source.get_offset(info, &value) != 0) return std::nullopt;
      return std::to_string(static_cast<long long>(value));
    }
    case Shown::FileName:
      if (source.file_name) return std::string(source.file_name);
      return std::nullopt;
    case Shown::ExitCode:
      return printed_long("%ld", source.exit_code);
    case Shown::ErrorMessage:
      // The error text outlives a failed transfer; a later success has none.
      if (source.exit_code == 0) return std::string();
      // The library's own text for this failure comes first; when there is none, the general text
      // for the exit code stands in.
      if (source.error_message && source.error_message[0]) return std::string(source.error_message);
      return std::string(zarn_easy_strerror(static_cast<ZARNcode>(source.exit_code)));
    case Shown::HttpVersion: {
      long value = 0;
      if (source.get_long && source.get_long(info, &value) == 0) return std::string(http_version_text(value));
      return std::nullopt;
    }
    case Shown::UrlNumber:
      return printed_long("%ld", source.url_number);
    // Directives have no value; write_out_report and json_report deal with them before they would
    // get here.
    case Shown::Json:
    case Shown::OnError:
      return std::nullopt;
  }
  return std::nullopt;
}

void append_json_string(std::string& out, const std::string& text) {
  out += '"';
  // Read as unsigned so that bytes from 0x80 up are not negative and taken for control characters
  // below; they are copied unchanged, which keeps UTF-8 text whole.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Kinds whose printed text can stand in JSON without quotes. HttpVersion is left out, so "1.1" and
// "2" are both strings and readers meet one type.
bool is_json_number(Shown shown) {
  switch (shown) {
    case Shown::Code:
    case Shown::Count:
    case Shown::Seconds:
    case Shown::Rate:
    case Shown::Bytes:
    case Shown::ExitCode:
    case Shown::UrlNumber:
      return true;
    default:
      return false;
  }
}

// Every variable in one object; unknown values are null. Codes are numbers
// here ("%03ld" would read as an octal-looking 000).
std::string json_report(const WriteOutSource& source) {
  std::string out = "{";
  bool first = true;
  for (const WriteOutVariable& var : kVariables) {
    if (var.shown == Shown::Json || var.shown == Shown::OnError) continue;
    // One name per value: the older alias of response_code is left out.
    if (strcmp(var.name, "http_code") == 0) continue;
    // The comma goes before every member but the first, so skipped table entries leave no stray
    // one.
    if (!first) out += ',';
    first = false;
    append_json_string(out, var.name);
    out += ':';
    // Reusing the plain text keeps both reports alike. For a Code it is parsed and printed again,
    // which turns "000" into 0, since JSON allows no leading zeros.
    std::optional<std::string> value = variable_text(var, source);
    if (!value)
      out += "null";
    else if (is_json_number(var.shown))
      out += var.shown == Shown::Code ? std::to_string(std::stol(*value)) : *value;
    else
      append_json_string(out, *value);
  }
  out += '}';
  return out;
}

// The value of the last response's header `name`, when it had one.
std::optional<std::string> header_value(const WriteOutSource& source, const std::string& name) {
  for (const std::string& line : source.headers) {
    size_t colon = line.find(':');
    // The colon has to stand right after a name of the same length, so "Content" does not match
    // "Content-Type: x", and a status line without a colon is passed over. The first matching line
    // wins.
    if (colon != name.size() || !Zarn_raw_nequal(line.c_str(), name.c_str(), colon)) continue;
    size_t start = line.find_first_not_of(" \t", colon + 1);
    // The header is there but empty, which differs from nullopt for a header that is absent.
    if (start == std::string::npos) return std::string();
    size_t end = line.find_last_not_of(" \t\r\n");
    // For "X-A: \r\n" the start is the CR at 5, as only blanks and tabs were skipped, while the
    // end falls back to the colon at 3; without this test the length would wrap.
    return end < start ? std::string() : line.substr(start, end - start + 1);
  }
  return std::nullopt;
}

}  // namespace

void write_out_report(FILE* out, FILE* err, const char* format, const WriteOutSource& source) {
  if (!format) return;
  const char* p = format;
  while (*p) {
    // A '%' at the very end has no partner and is printed as it is by the last line of the loop,
    // as is a lone backslash.
    if (*p == '%' && p[1]) {
      if (p[1] == '%') {
        fputc('%', out);
        p += 2;
        continue;
      }
      if (p[1] == '{') {
        // %{header{name}} holds a brace of its own.
        const char* header_name = strncmp(p + 2, kHeaderPrefix, sizeof(kHeaderPrefix) - 1) == 0
                                      ? p + 2 + sizeof(kHeaderPrefix) - 1
                                      : nullptr;
        const char* header_end = header_name ? strchr(header_name, '}') : nullptr;
        // Without the second brace this is no header reference: "%{header{X}" goes on to the
        // ordinary lookup as the name "header{X" and is reported as unknown.
        if (header_end && header_end[1] == '}') {
          if (auto value = header_value(source, std::string(header_name, header_end)))
            fputs(value->c_str(), out);
          p = header_end + 2;
          continue;
        }
        const char* close = strchr(p + 2, '}');
        // With no closing brace the two characters are printed and the rest of the format is
        // handled as usual.
        if (!close) {
          fputs("%{", out);
          p += 2;
          continue;
        }
        std::string name(p + 2, close);
        // Moved on before the lookup, so every outcome below resumes after the brace, even when
        // nothing is printed.
        p = close + 1;
        const WriteOutVariable* var = find_variable(name);
        if (!var) {
          fprintf(err, "zarn: unknown --write-out variable: '%s'\n", name.c_str());
        } else if (var->shown == Shown::OnError) {
          // Text already written stays; after a failed transfer the directive prints nothing and
          // the report goes on.
          if (source.exit_code == 0) return;
        } else if (var->shown == Shown::Json) {
          fputs(json_report(source).c_str(), out);
        } else if (auto text = variable_text(*var, source)) {
          fputs(text->c_str(), out);
        }
        continue;
      }
      fputc(p[0], out);
      fputc(p[1], out);
      p += 2;
      continue;
    }
    // The pair is consumed together, so two backslashes followed by n print as both backslashes
    // and a plain n, not as a newline.
    if (*p == '\\' && p[1]) {
      switch (p[1]) {
        case 'r': fputc('\r', out); break;
        case 'n': fputc('\n', out); break;
        case 't': fputc('\t', out); break;
        default:
          fputc(p[0], out);
          fputc(p[1], out);
      }
      p += 2;
      continue;
    }
    fputc(*p++, out);
  }
}

// The source borrows the handle, the strings and the header lines; they have to stay valid until
// this call returns.
void ourWriteOut(ZARN* handle, const OutStream& body, const char* format, const WriteOutFacts& facts) {
  WriteOutSource source;
  source.get_long = [handle](ZARNINFO info, long* value) {
    return static_cast<int>(zarn_easy_getinfo(handle, info, value));
  };
  source.get_double = [handle](ZARNINFO info, double* value) {
    return static_cast<int>(zarn_easy_getinfo(handle, info, value));
  };
  source.get_offset = [handle](ZARNINFO info, zarn_off_t* value) {
    return static_cast<int>(zarn_easy_getinfo(handle, info, value));
  };
  source.get_text = [handle](ZARNINFO info, const char** value) {
    // The source's query takes a const char** while the library fills in a char*, so the pointer
    // passes through a local.
    char* text = nullptr;
    int rc = static_cast<int>(zarn_easy_getinfo(handle, info, &text));
    *value = text;
    return rc;
  };
  source.file_name = body.file_name;
  source.exit_code = facts.exit_code;
  source.error_message = facts.error_message;
  source.url_number = facts.url_number;
  source.headers = facts.headers;
  // Standard output that failed before (the body went there) has been
  // reported already.
  const bool failed_before = ferror(stdout) != 0;
  write_out_report(stdout, stderr, format, source);
  // Cleared so that an error left from earlier work is not given as the reason; if the flush sets
  // none, output_failed says "write error".
  errno = 0;
  // The flush comes first in the test because buffered text may fail only now. Without
  // body.settings there is no place to record the failure, and it goes unreported.
  if ((fflush(stdout) != 0 || ferror(stdout)) && !failed_before && body.settings)
    output_failed(*body.settings->global, "write-out to", "standard output", errno);
}

}  // namespace zarntool
