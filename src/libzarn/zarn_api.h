// The tool's view of the transfer library: the public header plus small RAII
// owners for the library's lists and forms. Nothing private to libzarn.
#pragma once

#include <zarn/zarn.h>

#include <optional>
#include <string>
#include <utility>

namespace zarntool {

// Owns a zarn_slist chain; appends keep insertion order.
class SList {
 public:
  SList() = default;
  SList(const SList&) = delete;
  SList& operator=(const SList&) = delete;
  SList(SList&& other) noexcept
      : head_(std::exchange(other.head_, nullptr)), tail_(std::exchange(other.tail_, nullptr)) {}
  SList& operator=(SList&& other) noexcept {
    if (this != &other) {
      reset();
      head_ = std::exchange(other.head_, nullptr);
      tail_ = std::exchange(other.tail_, nullptr);
    }
    return *this;
  }
  ~SList() { reset(); }

  // Returns false when the library is out of memory; the list is unchanged then.
  // Appends after the remembered last node, so building a long list (the
  // source recorder's, say) stays linear.
  bool append(const char* text) {
    zarn_slist* grown = zarn_slist_append(tail_, text);
    if (!grown) return false;
    if (!head_) {
      head_ = tail_ = grown;
    } else {
      tail_ = tail_->next;
    }
    return true;
  }
  void reset() {
    zarn_slist_free_all(head_);
    head_ = tail_ = nullptr;
  }
  zarn_slist* get() const { return head_; }
  explicit operator bool() const { return head_ != nullptr; }

 private:
  zarn_slist* head_ = nullptr;
  zarn_slist* tail_ = nullptr;
};

// Owns a multipart form built with zarn_formadd.
class Form {
 public:
  Form() = default;
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;
  ~Form() { reset(); }
  void reset() {
    zarn_formfree(first);
    first = nullptr;
    last = nullptr;
  }
  zarn_httppost* first = nullptr;
  zarn_httppost* last = nullptr;
};

// A string option: absent and empty differ.
using OptString = std::optional<std::string>;

inline const char* opt_cstr(const OptString& text) { return text ? text->c_str() : nullptr; }

}  // namespace zarntool
