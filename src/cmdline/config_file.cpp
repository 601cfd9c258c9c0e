// Configuration files: one option per line, applied with the command line's
// dispatcher; a bad line is a warning and reading goes on.
#include "cmdline/config_file.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cmdline/args.h"
#include "util/messages.h"

namespace zarntool {

namespace {

constexpr const char kDefaultName[] = ".zarnrc";
constexpr size_t kNameBufferSize = 512;
// A file that names itself (or a loop of files) must not recurse forever.
constexpr int kMaxConfigDepth = 10;

std::string default_config_name() {
  std::optional<std::string> home = homedir();
  if (home && home->size() < kNameBufferSize - strlen(kDefaultName))
    return *home + "/" + kDefaultName;
  return kDefaultName;
}

// Reads one line of any length without its line feed; false at end of file.
// A NUL byte ends the line's text: what follows it up to the line feed is
// dropped, never joined to the next line.
bool read_line(FILE* file, std::string& line) {
  line.clear();
  char* buffer = nullptr;
  size_t capacity = 0;
  const ssize_t length = getline(&buffer, &capacity, file);
  if (length < 0) {
    free(buffer);
    return false;  // end of file, or out of memory: treated the same
  }
  try {
    line.assign(buffer, strnlen(buffer, static_cast<size_t>(length)));
  } catch (const std::bad_alloc&) {
    free(buffer);
    return false;
  }
  free(buffer);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return true;
}

bool is_blank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// Decodes a double-quoted parameter starting after the quote; it ends at
// the next quote or the end of the line, and what follows is ignored.
std::string unquote(const char* p) {
  std::string value;
  for (; *p && *p != '"'; ++p) {
    if (*p != '\\') {
      value.push_back(*p);
      continue;
    }
    ++p;
    switch (*p) {
      case '\0': return value;  // a trailing backslash is dropped
      case 't': value.push_back('\t'); break;
      case 'n': value.push_back('\n'); break;
      case 'r': value.push_back('\r'); break;
      case 'v': value.push_back('\v'); break;
      default: value.push_back(*p); break;
    }
  }
  return value;
}

struct ConfigReader {
  GlobalSettings& global;
  const char* name;  // as shown in warnings
  bool from_stdin;
  bool warned = false;

  // Returns false when reading must stop.
  bool apply_line(char* line, int line_number);
};

bool ConfigReader::apply_line(char* line, int line_number) {
  char* p = line;
  while (is_blank(*p)) ++p;
  if (!*p || *p == '\n' || *p == '\r' || *p == '#' || *p == '/' || *p == '*') return true;

  char* option = p;
  const bool dashed = *option == '-';
  auto ends_word = [dashed](char c) { return is_blank(c) || (!dashed && (c == '=' || c == ':')); };
  while (*p && !ends_word(*p)) ++p;
  if (*p) *p++ = '\0';
  while (*p && (is_blank(*p) || (!dashed && (*p == '=' || *p == ':')))) ++p;

  std::string quoted;
  char* param = nullptr;
  if (*p == '"') {
    try {
      quoted = unquote(p + 1);
    } catch (const std::bad_alloc&) {
      return false;
    }
    param = quoted.data();
  } else {
    param = p;
    while (*p && !is_blank(*p)) ++p;
    if (*p) {
      *p++ = '\0';
      while (is_blank(*p)) ++p;
      if (*p && *p != '\n' && *p != '\r' && *p != '#') {
        // Shown as "-" for standard input until a line warning named "<stdin>".
        const char* shown = from_stdin && !warned ? "-" : name;
        warnf(*global.last,
              "%s:%d: warning: '%s' uses unquoted white space in the line that may cause "
              "side-effects!\n",
              shown, line_number, option);
      }
    }
  }
  if (!*param) param = nullptr;

  bool used = false;
  int result = getparameter(option, param, used, global, *global.last);
  if (result == ARG_OK && param && !used) result = ARG_TRAILING;
  if (result == ARG_NEXT) result = open_next_record(global);
  switch (result) {
    case ARG_OK: case ARG_HELP: case ARG_MANUAL: case ARG_VERSION: case ARG_ENGINES:
      break;  // a configuration file cannot ask for help texts
    default:
      warnf(*global.last, "%s:%d: warning: '%s' %s\n", name, line_number, option,
            param2text(result));
      warned = true;
  }
  return true;
}

// Counts one more file being read for as long as it is open.
struct DepthGuard {
  int& depth;
  explicit DepthGuard(int& d) : depth(d) { ++depth; }
  ~DepthGuard() { --depth; }
};

}  // namespace

std::optional<std::string> homedir() {
  for (const char* variable : {"ZARN_HOME", "HOME"}) {
    const char* value = getenv(variable);
    if (value && *value) return std::string(value);
  }
  const passwd* entry = getpwuid(geteuid());
  if (entry && entry->pw_dir && *entry->pw_dir) return std::string(entry->pw_dir);
  return std::nullopt;
}

int parseconfig(const char* filename, GlobalSettings& global) {
  std::string default_name;
  if (!filename || !*filename) {
    default_name = default_config_name();
    filename = default_name.c_str();
  }
  if (global.config_depth >= kMaxConfigDepth) {
    warnf(*global.last, "%s: configuration files nest more than %d deep, not reading it\n",
          filename, kMaxConfigDepth);
    return 1;
  }
  const bool from_stdin = strcmp(filename, "-") == 0;
  FILE* file = from_stdin ? stdin : fopen(filename, "r");
  if (!file) return 1;
  DepthGuard depth(global.config_depth);

  ConfigReader reader{global, from_stdin ? "<stdin>" : filename, from_stdin};
  std::string line;
  int line_number = 0;
  int result = 0;
  while (read_line(file, line)) {
    if (!reader.apply_line(line.data(), ++line_number)) {
      result = 1;
      break;
    }
  }
  if (!from_stdin) fclose(file);
  return result;
}

}  // namespace zarntool
