#include "codegen/option_shadow.h"

#include <cstring>

namespace zarntool {

namespace {

// Options whose setting does more than store a value: copying data from a
// pointer whose contents may differ, or adding to a list. They are never
// remembered, so they are always set.
bool always_set(ZARNoption option) {
  switch (option) {
    case ZARNOPT_POSTFIELDS:
    case ZARNOPT_COPYPOSTFIELDS:
    case ZARNOPT_POSTFIELDSIZE:
    case ZARNOPT_POSTFIELDSIZE_LARGE:
    case ZARNOPT_HTTPPOST:
    case ZARNOPT_COOKIELIST:
      return true;
    default:
      return false;
  }
}

}  // namespace

OptionShadow::Entry* OptionShadow::slot(ZARNoption option) {
  int at = position(option);
  if (at < 0 || always_set(option)) return nullptr;
  if (entries_.empty()) entries_.resize(kKinds * kIndexLimit);
  return &entries_[static_cast<size_t>(at)];
}

void OptionShadow::remember(ZARNoption option, ZARNcode result, uint64_t bits) {
  Entry* entry = slot(option);
  if (!entry) return;
  set_known(*entry, result == ZARNE_OK);
  entry->bits = bits;
}

void OptionShadow::remember_object(ZARNoption option, ZARNcode result, const void* value) {
  if (is_data_pointer(option)) return remember(option, result, pointer_bits(value));
  Entry* entry = slot(option);
  if (!entry) return;
  set_known(*entry, result == ZARNE_OK);
  entry->null_text = value == nullptr;
  if (value) entry->text.assign(static_cast<const char*>(value));
}

void OptionShadow::forget(ZARNoption option) {
  if (Entry* entry = slot(option)) set_known(*entry, false);
}

}  // namespace zarntool
