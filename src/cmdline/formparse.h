// The -F / --form-string argument: one multipart part per argument.
#pragma once

#include "core/settings.h"

namespace zarntool {

// One form option gathered for an "@" part, before it is handed to the library.
struct FormFileEntry {
  int form_option = 0;
  const char* value = nullptr;  // borrowed from the working copy of the content
  FormFileEntry* next = nullptr;
};

// Parses "name=content" and appends one part to `form`/`form_last`.
// Returns 0 on success; on failure no part is added.
int formparse(TransferSettings& settings, const char* input, zarn_httppost** form,
              zarn_httppost** form_last, bool literal);

// Reads one word ending at ';' or ',' (or the end), honouring double quotes
// with backslash escapes. Advances `cursor`; the caller writes the word's
// terminator at `word_end`.
char* read_form_word(char*& cursor, char*& word_end);

FormFileEntry* AddMultiFiles(const char* file_name, const char* content_type,
                             const char* shown_name, FormFileEntry*& first, FormFileEntry*& last);
void FreeMultiInfo(FormFileEntry*& first, FormFileEntry** last);

}  // namespace zarntool
