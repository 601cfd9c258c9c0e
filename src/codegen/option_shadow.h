// What this tool last gave each option of its handle. Every URL sets well
// over a hundred options, nearly all to the values the URL before it set;
// a call that would store the value already held changes nothing and can
// be left out. Only this tool sets options on its handle, so the record is
// exact as long as every call goes through it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libzarn/zarn_api.h"

namespace zarntool {

class OptionShadow {
 public:
  // Whether `option` holds the number, pointer or offset given as `bits`.
  bool holds(ZARNoption option, uint64_t bits) const {
    const Entry* entry = find(option);
    return entry && entry->bits == bits;
  }
  // The same for an object option: a text is compared by its contents,
  // which the library copies; a caller's data pointer by its value.
  bool holds_object(ZARNoption option, const void* value) const {
    if (is_data_pointer(option)) return holds(option, pointer_bits(value));
    const Entry* entry = find(option);
    if (!entry) return false;
    if (!value) return entry->null_text;
    return !entry->null_text &&
           std::strcmp(entry->text.c_str(), static_cast<const char*>(value)) == 0;
  }
  // After a call: what the option holds now (or unknown, when it failed).
  void remember(ZARNoption option, ZARNcode result, uint64_t bits);
  void remember_object(ZARNoption option, ZARNcode result, const void* value);
  void forget(ZARNoption option);
  // Knows nothing any more (for a new handle), keeping its storage.
  void clear() { ++generation_; }

 private:
  // An entry is known when it was remembered in the current generation.
  struct Entry {
    unsigned generation = 0;
    bool null_text = false;
    uint64_t bits = 0;
    std::string text;
  };
  // Object options that hand the library a pointer it keeps; every other
  // object option is a text the library copies.
  static bool is_data_pointer(ZARNoption option) {
    switch (option) {
      case ZARNOPT_WRITEDATA:
      case ZARNOPT_READDATA:
      case ZARNOPT_SEEKDATA:
      case ZARNOPT_HEADERDATA:
      case ZARNOPT_DEBUGDATA:
      case ZARNOPT_XFERINFODATA:
      case ZARNOPT_PRIVATE:
      case ZARNOPT_ERRORBUFFER:
      case ZARNOPT_STDERR:
        return true;
      default:
        return false;
    }
  }
  static uint64_t pointer_bits(const void* value) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value));
  }
  // Option numbers are a kind (a multiple of 10000) plus an index below
  // kIndexLimit; -1 for numbers outside that.
  static constexpr int kKindSpan = 10000;
  static constexpr int kIndexLimit = 256;
  static constexpr int kKinds = 4;
  static int position(ZARNoption option) {
    auto number = static_cast<unsigned>(option);
    unsigned kind = number / kKindSpan;
    unsigned index = number % kKindSpan;
    if (kind >= kKinds || index >= kIndexLimit) return -1;
    return static_cast<int>(kind * kIndexLimit + index);
  }
  // Called on every option of every URL: kept small and inline.
  const Entry* find(ZARNoption option) const {
    int at = position(option);
    if (at < 0 || entries_.empty()) return nullptr;
    const Entry& entry = entries_[static_cast<size_t>(at)];
    return entry.generation == generation_ ? &entry : nullptr;
  }
  Entry* slot(ZARNoption option);

  void set_known(Entry& entry, bool known) { entry.generation = known ? generation_ : 0; }

  std::vector<Entry> entries_;  // made on first use; see slot()
  unsigned generation_ = 1;     // entries start unknown (generation 0)
};

}  // namespace zarntool
