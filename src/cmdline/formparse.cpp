/*
 * Turns one "name=contents" text into a form part and adds it with zarn_formadd. formparse copies
 * the contents and hands them to add_file_part for a leading '@', or to add_value_part otherwise.
 * File words are cut inside that copy by writing terminators over separators, and the entry list
 * only points into it, so the copy must outlive the zarn_formadd call. Each kind of failure prints
 * a message and returns its own code, 1 to 7.
 */
#include "cmdline/formparse.h"

#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "util/messages.h"
#include "util/utils.h"

namespace zarntool {

namespace {

// A longer name is cut to its first 255 bytes, not refused.
constexpr size_t kMaxNameLength = 255;
constexpr size_t kMaxTypePartLength = 127;

bool is_word_end(char c) { return c == ';' || c == ',' || c == '\0'; }

char* skip_to_separator(char* p) {
  while (!is_word_end(*p)) ++p;
  return p;
}

// Removes the backslash of every escaped pair in [start, end); returns the new end.
char* unescape_quoted(char* start, char* end) {
  // Works in place since `out` never gets ahead of `in`. Other backslashes stay: a\"b shrinks to
  // a"b, while a\b is unchanged.
  char* out = start;
  for (char* in = start; in < end; ++in) {
    if (*in == '\\' && in + 1 < end && (in[1] == '\\' || in[1] == '"')) ++in;
    *out++ = *in;
  }
  return out;
}

FILE* error_stream(const TransferSettings& settings) {
  return settings.global && settings.global->errors ? settings.global->errors : stderr;
}

}  // namespace

// Finds a word but leaves terminating it to end_word. For "a;b"x,c the word is a;b, the x is
// dropped and `cursor` stops at the comma. A quote that is never closed is ordinary text and stays
// in the word.
char* read_form_word(char*& cursor, char*& word_end) {
  char* start = cursor;
  if (*start == '"' && start[1]) {
    char* p = start + 1;
    for (; *p; ++p) {
      if (*p == '\\' && (p[1] == '\\' || p[1] == '"')) {
        ++p;
        continue;
      }
      if (*p == '"') break;
    }
    if (*p == '"') {
      word_end = unescape_quoted(start + 1, p);
      cursor = skip_to_separator(p);
      return start + 1;
    }
  }
  cursor = word_end = skip_to_separator(start);
  return start;
}

// Appends one to three entries, ZARNFORM_FILE first, so that the type and shown name follow their
// file. Only the pointers are stored. If memory runs out the whole list is freed, files from
// earlier calls included.
FormFileEntry* AddMultiFiles(const char* file_name, const char* content_type,
                             const char* shown_name, FormFileEntry*& first, FormFileEntry*& last) {
  auto append = [&](int option, const char* value) -> bool {
    auto* entry = new (std::nothrow) FormFileEntry();
    if (!entry) return false;
    entry->form_option = option;
    entry->value = value;
    if (last)
      last->next = entry;
    else
      first = entry;
    last = entry;
    return true;
  };
  bool ok = append(ZARNFORM_FILE, file_name);
  if (ok && content_type) ok = append(ZARNFORM_CONTENTTYPE, content_type);
  if (ok && shown_name) ok = append(ZARNFORM_FILENAME, shown_name);
  if (!ok) {
    FreeMultiInfo(first, &last);
    return nullptr;
  }
  return last;
}

// Leaves `first` null, so freeing again is harmless; EntryList does so after AddMultiFiles has
// failed.
void FreeMultiInfo(FormFileEntry*& first, FormFileEntry** last) {
  while (first) {
    FormFileEntry* next = first->next;
    delete first;
    first = next;
  }
  if (last) *last = nullptr;
}

namespace {

// Checks "main/sub" at `type` (1..127 characters each, the subtype ending at
// ';', ',' or a line end). Returns the position right after the subtype, or
// null when the text is not of that form.
char* check_content_type(char* type) {
  size_t main_length = strcspn(type, "/");
  if (main_length == 0 || main_length > kMaxTypePartLength || type[main_length] != '/')
    return nullptr;
  char* sub = type + main_length + 1;
  size_t sub_length = strcspn(sub, ";,\n");
  // An over-long subtype is refused rather than cut, so its tail is never
  // mistaken for the next file name.
  if (sub_length == 0 || sub_length > kMaxTypePartLength) return nullptr;
  return sub + sub_length;
}

// The state of one "@file;param;param" word group.
struct FileWord {
  const char* name = nullptr;
  const char* type = nullptr;
  const char* shown_name = nullptr;
};

// Terminates the word just read and tells whether a ';' followed it.
bool end_word(char* cursor, char* word_end) {
  // Must be read before the terminator is written: after an unquoted word `cursor` and `word_end`
  // are the same place.
  const bool semicolon = *cursor == ';';
  *word_end = '\0';
  return semicolon;
}

enum class ParamResult { ok, bad_type };

// Reads the parameters after a file name while they are joined by ';'.
ParamResult read_file_params(const TransferSettings& settings, char*& p, bool semicolon,
                             FileWord& file) {
  // On return `p` stands on the character that ended this file's words, or the terminator over it,
  // and add_file_part steps past it.
  while (semicolon) {
    ++p;  // the ';' (or the terminator written over it)
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    char* word_end = nullptr;
    if (Zarn_raw_nequal("type=", p, 5)) {
      char* after = check_content_type(p + 5);
      if (!after) {
        warnf(settings, "Illegally formatted content-type field!\n");
        return ParamResult::bad_type;
      }
      file.type = p + 5;
      p = after;
      if (*p == ';' && Zarn_raw_nequal(";filename=", p, 10)) {
        *p = '\0';  // the type ends here; filename= comes next
        // `semicolon` is still true, so the next round steps over the terminator just written and
        // reads filename=.
        continue;
      }
      if (*p == ';') {
        // A ";param" after the subtype belongs to the type.
        ++p;
        // file.type already points at the start of the type, so ending this word further on
        // lengthens it: type=text/plain;a=1;b=2 gives text/plain;a=1. Only one parameter joins;
        // b=2 is then skipped as unknown.
        read_form_word(p, word_end);
        semicolon = end_word(p, word_end);
        continue;
      }
      semicolon = false;
      *p = '\0';
    } else if (Zarn_raw_nequal("filename=", p, 9)) {
      p += 9;
      file.shown_name = read_form_word(p, word_end);
      semicolon = end_word(p, word_end);
    } else {
      char* unknown = read_form_word(p, word_end);
      semicolon = end_word(p, word_end);
      if (*unknown) warnf(settings, "skip unknown form field: %s\n", unknown);
    }
  }
  return ParamResult::ok;
}

struct EntryList {
  FormFileEntry* first = nullptr;
  FormFileEntry* last = nullptr;
  ~EntryList() { FreeMultiInfo(first, &last); }
};

// "@file1;type=...,file2;filename=...": one part holding several files.
int add_file_part(TransferSettings& settings, const std::string& name, std::string& contents,
                  zarn_httppost** form, zarn_httppost** form_last) {
  EntryList entries;
  char* p = contents.data();
  // Fixed before any cutting, because terminators written into the text no longer mark its end. In
  // @a,b the second round starts on the overwritten comma and reads b.
  char* const end = p + contents.size();
  while (p < end) {
    ++p;  // the '@', then each ','
    FileWord file;
    char* word_end = nullptr;
    file.name = read_form_word(p, word_end);
    const bool semicolon = end_word(p, word_end);
    if (read_file_params(settings, p, semicolon, file) != ParamResult::ok) return 2;
    // An empty name, as between the commas of @a,,b, is skipped; if no file is left, no part is
    // added and the result is still 0.
    if (!*file.name) continue;
    if (!AddMultiFiles(file.name, file.type, file.shown_name, entries.first, entries.last)) {
      warnf(settings, "Error building form post!\n");
      return 3;
    }
  }
  if (!entries.first) return 0;

  std::vector<zarn_forms> pairs;
  try {
    for (FormFileEntry* e = entries.first; e; e = e->next)
      pairs.push_back({static_cast<ZARNformoption>(e->form_option), e->value});
    pairs.push_back({ZARNFORM_END, nullptr});
  } catch (const std::bad_alloc&) {
    zarn_mfprintf(error_stream(settings), "Error building form post!\n");
    return 4;
  }
  if (zarn_formadd(form, form_last, ZARNFORM_COPYNAME, name.c_str(), ZARNFORM_ARRAY,
                   pairs.data(), ZARNFORM_END) != ZARN_FORMADD_OK) {
    warnf(settings, "zarn_formadd failed!\n");
    return 5;
  }
  return 0;
}

// A literal value, or "<file" whose data is the value, with an optional
// ";type=" taken as given.
int add_value_part(TransferSettings& settings, const std::string& name, std::string& contents,
                   bool literal, zarn_httppost** form, zarn_httppost** form_last) {
  zarn_forms pairs[4];
  int count = 0;
  pairs[count++] = {ZARNFORM_COPYNAME, name.c_str()};
  std::string type;
  if (!literal) {
    size_t type_at = contents.find(";type=");
    if (type_at != std::string::npos) {
      // Everything after the first ";type=" is the type, further parameters included: in
      // hi;type=text/plain it is found at 2, the type starts at 8 and hi remains.
      type = contents.substr(type_at + 6);
      contents.erase(type_at);
      pairs[count++] = {ZARNFORM_CONTENTTYPE, type.c_str()};
    }
  }
  // Decided after the type has been cut off, so that it does not end up in the file name.
  const bool from_file = !literal && !contents.empty() && contents[0] == '<';
  if (from_file)
    pairs[count++] = {ZARNFORM_FILECONTENT, contents.c_str() + 1};
  else
    pairs[count++] = {ZARNFORM_COPYCONTENTS, contents.c_str()};
  pairs[count] = {ZARNFORM_END, nullptr};
  if (zarn_formadd(form, form_last, ZARNFORM_ARRAY, pairs, ZARNFORM_END) != ZARN_FORMADD_OK) {
    if (from_file)
      warnf(settings, "zarn_formadd failed, possibly the file %s is bad!\n", contents.c_str() + 1);
    else
      warnf(settings, "zarn_formadd failed!\n");
    return 6;
  }
  return 0;
}

}  // namespace

// `literal` switches off the meaning of '@', '<' and ";type=", so the contents go in as they
// stand.
int formparse(TransferSettings& settings, const char* input, zarn_httppost** form,
              zarn_httppost** form_last, bool literal) {
  // Splits at the first '=', so a=b=c has the name a and the contents b=c; a missing '=' or an
  // empty name is refused.
  const size_t name_length = strcspn(input, "=");
  if (name_length == 0 || input[name_length] != '=') {
    warnf(settings, "Illegally formatted input field!\n");
    return 1;
  }
  try {
    const std::string name(input, name_length < kMaxNameLength ? name_length : kMaxNameLength);
    std::string contents(input + name_length + 1);
    if (!literal && !contents.empty() && contents[0] == '@')
      return add_file_part(settings, name, contents, form, form_last);
    return add_value_part(settings, name, contents, literal, form, form_last);
  } catch (const std::bad_alloc&) {
    zarn_mfprintf(error_stream(settings), "out of memory\n");
    return 7;
  }
}

}  // namespace zarntool
