// Multipart form builder. One zarn_formadd call describes one part as
// option/value pairs; the pairs are gathered into a draft first, checked as
// a whole, and only then turned into a zarn_httppost record that owns a
// copy of every text, so a failed call leaves the form as it was.
#include <zarn/zarn.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// One value of an option pair: a pointer or a number, by the option's kind.
struct FormValue {
  const void *pointer = nullptr;
  long number = 0;
};

struct FileDraft {
  const char *path = nullptr;
  const char *content_type = nullptr;
  const char *shown_name = nullptr;
};

// What the pairs of one call said; every pointer is the caller's and is
// only read during the call.
struct PartDraft {
  const char *name = nullptr;
  long name_length = -1;
  const char *contents = nullptr;
  long contents_length = -1;
  const char *read_file = nullptr;
  std::vector<FileDraft> files;
  const char *content_type = nullptr;  // before any file, or for a non-file part
  const char *shown_name = nullptr;
  const char *buffer_name = nullptr;
  const char *buffer_data = nullptr;
  long buffer_length = -1;
  const zarn_slist *headers = nullptr;
};

bool takes_number(int option) {
  return option == ZARNFORM_NAMELENGTH || option == ZARNFORM_CONTENTSLENGTH ||
         option == ZARNFORM_BUFFERLENGTH;
}

template <typename T>
ZARNFORMcode set_once(T &field, T value, T unset) {
  if (field != unset) return ZARN_FORMADD_OPTION_TWICE;
  field = value;
  return ZARN_FORMADD_OK;
}

ZARNFORMcode set_text(const char *&field, const void *value) {
  if (!value) return ZARN_FORMADD_NULL;
  return set_once<const char *>(field, static_cast<const char *>(value), nullptr);
}

ZARNFORMcode set_length(long &field, long value) {
  if (value < 0) return ZARN_FORMADD_INCOMPLETE;
  return set_once<long>(field, value, -1);
}

// Type and shown name belong to the latest file, or to the part itself
// while no file has been named.
const char *&file_or_part(PartDraft &draft, const char *FileDraft::*file_field,
                          const char *PartDraft::*part_field) {
  if (draft.files.empty()) return draft.*part_field;
  return draft.files.back().*file_field;
}

ZARNFORMcode add_file(PartDraft &draft, const void *value) {
  if (!value) return ZARN_FORMADD_NULL;
  FileDraft file;
  file.path = static_cast<const char *>(value);
  if (draft.files.empty()) {
    // A type or name given before the first file is meant for it.
    file.content_type = draft.content_type;
    file.shown_name = draft.shown_name;
    draft.content_type = nullptr;
    draft.shown_name = nullptr;
  }
  draft.files.push_back(file);
  return ZARN_FORMADD_OK;
}

ZARNFORMcode apply_option(PartDraft &draft, int option, FormValue value) {
  switch (option) {
    case ZARNFORM_COPYNAME:
    case ZARNFORM_PTRNAME: return set_text(draft.name, value.pointer);
    case ZARNFORM_NAMELENGTH: return set_length(draft.name_length, value.number);
    case ZARNFORM_COPYCONTENTS:
    case ZARNFORM_PTRCONTENTS: return set_text(draft.contents, value.pointer);
    case ZARNFORM_CONTENTSLENGTH: return set_length(draft.contents_length, value.number);
    case ZARNFORM_FILECONTENT: return set_text(draft.read_file, value.pointer);
    case ZARNFORM_FILE: return add_file(draft, value.pointer);
    case ZARNFORM_CONTENTTYPE:
      return set_text(file_or_part(draft, &FileDraft::content_type, &PartDraft::content_type),
                      value.pointer);
    case ZARNFORM_FILENAME:
      return set_text(file_or_part(draft, &FileDraft::shown_name, &PartDraft::shown_name),
                      value.pointer);
    case ZARNFORM_BUFFER: return set_text(draft.buffer_name, value.pointer);
    case ZARNFORM_BUFFERPTR: return set_text(draft.buffer_data, value.pointer);
    case ZARNFORM_BUFFERLENGTH: return set_length(draft.buffer_length, value.number);
    case ZARNFORM_CONTENTHEADER:
      if (!value.pointer) return ZARN_FORMADD_NULL;
      return set_once<const zarn_slist *>(draft.headers,
                                          static_cast<const zarn_slist *>(value.pointer), nullptr);
    default: return ZARN_FORMADD_UNKNOWN_OPTION;
  }
}

ZARNFORMcode apply_array(PartDraft &draft, const zarn_forms *pairs) {
  if (!pairs) return ZARN_FORMADD_NULL;
  for (; pairs->option != ZARNFORM_END; ++pairs) {
    const int option = pairs->option;
    if (option == ZARNFORM_ARRAY) return ZARN_FORMADD_ILLEGAL_ARRAY;
    FormValue value;
    if (takes_number(option)) {
      value.number = static_cast<long>(reinterpret_cast<intptr_t>(pairs->value));
    } else {
      value.pointer = pairs->value;
    }
    if (ZARNFORMcode rc = apply_option(draft, option, value); rc != ZARN_FORMADD_OK) return rc;
  }
  return ZARN_FORMADD_OK;
}

struct VaBox {
  va_list ap;
};

ZARNFORMcode read_pairs(PartDraft &draft, VaBox &box) {
  for (;;) {
    const int option = va_arg(box.ap, int);
    if (option == ZARNFORM_END) return ZARN_FORMADD_OK;
    ZARNFORMcode rc;
    if (option == ZARNFORM_ARRAY) {
      rc = apply_array(draft, va_arg(box.ap, const zarn_forms *));
    } else if (takes_number(option)) {
      rc = apply_option(draft, option, FormValue{nullptr, va_arg(box.ap, long)});
    } else if (option > ZARNFORM_NOTHING && option < ZARNFORM_LASTENTRY &&
               option != ZARNFORM_OBSOLETE) {
      rc = apply_option(draft, option, FormValue{va_arg(box.ap, const void *), 0});
    } else {
      // The value's type is unknown, so the rest of the list cannot be read.
      rc = ZARN_FORMADD_UNKNOWN_OPTION;
    }
    if (rc != ZARN_FORMADD_OK) return rc;
  }
}

// "-" is standard input. A pipe is opened without blocking: waiting for its
// writer here would stall the caller before any transfer runs.
bool file_is_readable(const char *path) {
  if (std::strcmp(path, "-") == 0) return true;
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Exactly one kind of value, and everything that kind needs.
ZARNFORMcode check_complete(const PartDraft &draft) {
  if (!draft.name) return ZARN_FORMADD_INCOMPLETE;
  const bool has_buffer = draft.buffer_name || draft.buffer_data || draft.buffer_length >= 0;
  const int kinds = (draft.contents ? 1 : 0) + (draft.read_file ? 1 : 0) +
                    (draft.files.empty() ? 0 : 1) + (has_buffer ? 1 : 0);
  if (kinds != 1) return ZARN_FORMADD_INCOMPLETE;
  if (draft.contents_length >= 0 && !draft.contents) return ZARN_FORMADD_INCOMPLETE;
  if (has_buffer && (!draft.buffer_name || !draft.buffer_data || draft.buffer_length < 0)) {
    return ZARN_FORMADD_INCOMPLETE;
  }
  // The data is read when the request is sent; a file that cannot be
  // opened now is reported here, while the caller can still say which.
  if (draft.read_file && !file_is_readable(draft.read_file)) return ZARN_FORMADD_INCOMPLETE;
  return ZARN_FORMADD_OK;
}

// A NUL-terminated copy of `length` bytes; null when out of memory.
char *copy_bytes(const char *text, size_t length) {
  auto *copy = static_cast<char *>(std::malloc(length + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// Copies an optional text; false only when a present text could not be copied.
bool copy_optional(const char *text, char *&out) {
  out = nullptr;
  if (!text) return true;
  out = copy_bytes(text, std::strlen(text));
  return out != nullptr;
}

zarn_httppost *new_file_node(const FileDraft &file) {
  auto *node = static_cast<zarn_httppost *>(std::calloc(1, sizeof(zarn_httppost)));
  if (!node) return nullptr;
  node->flags = ZARN_HTTPPOST_FILENAME;
  if (!copy_optional(file.path, node->contents) ||
      !copy_optional(file.content_type, node->contenttype) ||
      !copy_optional(file.shown_name, node->showfilename)) {
    zarn_formfree(node);
    return nullptr;
  }
  return node;
}

bool copy_headers(const zarn_slist *headers, zarn_slist *&out) {
  out = nullptr;
  for (; headers; headers = headers->next) {
    zarn_slist *grown = zarn_slist_append(out, headers->data ? headers->data : "");
    if (!grown) return false;
    out = grown;
  }
  return true;
}

bool fill_value(const PartDraft &draft, zarn_httppost &part) {
  if (draft.contents) {
    const size_t length = draft.contents_length > 0 ? static_cast<size_t>(draft.contents_length)
                                                    : std::strlen(draft.contents);
    part.contents = copy_bytes(draft.contents, length);
    part.contentslength = static_cast<long>(length);
    return part.contents && copy_optional(draft.content_type, part.contenttype) &&
           copy_optional(draft.shown_name, part.showfilename);
  }
  if (draft.read_file) {
    part.flags |= ZARN_HTTPPOST_READFILE;
    return copy_optional(draft.read_file, part.contents) &&
           copy_optional(draft.content_type, part.contenttype) &&
           copy_optional(draft.shown_name, part.showfilename);
  }
  if (draft.buffer_data) {
    part.flags |= ZARN_HTTPPOST_BUFFER;
    part.buffer = copy_bytes(draft.buffer_data, static_cast<size_t>(draft.buffer_length));
    part.bufferlength = draft.buffer_length;
    return part.buffer && copy_optional(draft.buffer_name, part.showfilename) &&
           copy_optional(draft.content_type, part.contenttype);
  }
  // Files: the first one is the part itself, each further one hangs off the
  // `more` of the one before.
  const FileDraft &first = draft.files.front();
  part.flags |= ZARN_HTTPPOST_FILENAME;
  if (!copy_optional(first.path, part.contents) ||
      !copy_optional(first.content_type, part.contenttype) ||
      !copy_optional(first.shown_name, part.showfilename)) {
    return false;
  }
  zarn_httppost *tail = &part;
  for (size_t i = 1; i < draft.files.size(); ++i) {
    tail->more = new_file_node(draft.files[i]);
    if (!tail->more) return false;
    tail = tail->more;
  }
  return true;
}

zarn_httppost *build_part(const PartDraft &draft) {
  auto *part = static_cast<zarn_httppost *>(std::calloc(1, sizeof(zarn_httppost)));
  if (!part) return nullptr;
  const size_t name_length = draft.name_length > 0 ? static_cast<size_t>(draft.name_length)
                                                   : std::strlen(draft.name);
  part->name = copy_bytes(draft.name, name_length);
  part->namelength = static_cast<long>(name_length);
  if (!part->name || !fill_value(draft, *part) || !copy_headers(draft.headers, part->contentheader)) {
    zarn_formfree(part);
    return nullptr;
  }
  return part;
}

void append_part(zarn_httppost **first, zarn_httppost **last, zarn_httppost *part) {
  if (!*first) {
    *first = part;
  } else {
    zarn_httppost *tail = (last && *last) ? *last : *first;
    while (tail->next) tail = tail->next;
    tail->next = part;
  }
  if (last) *last = part;
}

void free_node(zarn_httppost *node) {
  std::free(node->name);
  std::free(node->contents);
  std::free(node->buffer);
  std::free(node->contenttype);
  std::free(node->showfilename);
  zarn_slist_free_all(node->contentheader);
  std::free(node);
}

}  // namespace

extern "C" {

ZARN_EXTERN ZARNFORMcode zarn_formadd(struct zarn_httppost **first, struct zarn_httppost **last,
                                      ...) {
  if (!first) return ZARN_FORMADD_NULL;
  PartDraft draft;
  VaBox box;
  va_start(box.ap, last);
  ZARNFORMcode rc = ZARN_FORMADD_MEMORY;
  try {
    rc = read_pairs(draft, box);
  } catch (...) {  // the draft's file list could not grow
    rc = ZARN_FORMADD_MEMORY;
  }
  va_end(box.ap);
  if (rc == ZARN_FORMADD_OK) rc = check_complete(draft);
  if (rc != ZARN_FORMADD_OK) return rc;
  zarn_httppost *part = build_part(draft);
  if (!part) return ZARN_FORMADD_MEMORY;
  append_part(first, last, part);
  return ZARN_FORMADD_OK;
}

ZARN_EXTERN void zarn_formfree(struct zarn_httppost *form) {
  while (form) {
    zarn_httppost *next = form->next;
    zarn_httppost *node = form;
    while (node) {  // the part, then its extra files through `more`
      zarn_httppost *more = node->more;
      free_node(node);
      node = more;
    }
    form = next;
  }
}

}  // extern "C"
