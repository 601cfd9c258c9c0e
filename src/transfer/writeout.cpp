#include "transfer/writeout.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "core/settings.h"
#include "util/messages.h"
#include "util/utils.h"

namespace zarntool {

namespace {

enum class Shown { Text, Code, Seconds, Rate, Count, Bytes, FileName };

struct WriteOutVariable {
  const char* name;
  long info;  // 0 for the local file name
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
};

const WriteOutVariable* find_variable(const std::string& name) {
  for (const WriteOutVariable& var : kVariables)
    if (Zarn_raw_equal(var.name, name.c_str())) return &var;
  return nullptr;
}

void print_variable(FILE* out, const WriteOutVariable& var, const WriteOutSource& source) {
  auto info = static_cast<ZARNINFO>(var.info);
  switch (var.shown) {
    case Shown::Text: {
      const char* text = nullptr;
      if (source.get_text && source.get_text(info, &text) == 0 && text) fputs(text, out);
      break;
    }
    case Shown::Code:
    case Shown::Count: {
      long value = 0;
      if (source.get_long && source.get_long(info, &value) == 0)
        fprintf(out, var.shown == Shown::Code ? "%03ld" : "%ld", value);
      break;
    }
    case Shown::Rate: {
      double value = 0;
      if (source.get_double && source.get_double(info, &value) == 0) fprintf(out, "%.3f", value);
      break;
    }
    case Shown::Seconds: {
      zarn_off_t us = 0;
      if (source.get_offset && source.get_offset(info, &us) == 0) {
        const long long ms = (static_cast<long long>(us) + 500) / 1000;
        fprintf(out, "%lld.%03lld", ms / 1000, ms % 1000);
      }
      break;
    }
    case Shown::Bytes: {
      zarn_off_t value = 0;
      if (source.get_offset && source.get_offset(info, &value) == 0)
        fprintf(out, "%lld", static_cast<long long>(value));
      break;
    }
    case Shown::FileName:
      if (source.file_name) fputs(source.file_name, out);
      break;
  }
}

}  // namespace

void write_out_report(FILE* out, FILE* err, const char* format, const WriteOutSource& source) {
  if (!format) return;
  const char* p = format;
  while (*p) {
    if (*p == '%' && p[1]) {
      if (p[1] == '%') {
        fputc('%', out);
        p += 2;
        continue;
      }
      if (p[1] == '{') {
        const char* close = strchr(p + 2, '}');
        if (!close) {
          fputs("%{", out);
          p += 2;
          continue;
        }
        std::string name(p + 2, close);
        if (const WriteOutVariable* var = find_variable(name))
          print_variable(out, *var, source);
        else
          fprintf(err, "zarn: unknown --write-out variable: '%s'\n", name.c_str());
        p = close + 1;
        continue;
      }
      fputc(p[0], out);
      fputc(p[1], out);
      p += 2;
      continue;
    }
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

void ourWriteOut(ZARN* handle, const OutStream& body, const char* format) {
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
    char* text = nullptr;
    int rc = static_cast<int>(zarn_easy_getinfo(handle, info, &text));
    *value = text;
    return rc;
  };
  source.file_name = body.file_name;
  // Standard output that failed before (the body went there) has been
  // reported already.
  const bool failed_before = ferror(stdout) != 0;
  write_out_report(stdout, stderr, format, source);
  errno = 0;
  if ((fflush(stdout) != 0 || ferror(stdout)) && !failed_before && body.settings)
    output_failed(*body.settings->global, "write-out to", "standard output", errno);
}

}  // namespace zarntool
