// Small helpers for the driver-side unit tests: a stream whose text can be
// read back, and a global/settings pair wired together.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/settings.h"

namespace driver_test {

class CapturedStream {
 public:
  CapturedStream() : stream_(open_memstream(&buffer_, &size_)) {}
  ~CapturedStream() {
    fclose(stream_);
    free(buffer_);
  }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  FILE* get() const { return stream_; }
  std::string text() {
    fflush(stream_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  FILE* stream_;
};

struct Records {
  Records() {
    global.chain = std::make_unique<zarntool::TransferSettings>();
    global.first = global.last = global.chain.get();
    global.first->global = &global;
    global.errors = errors.get();
  }
  zarntool::TransferSettings& settings() { return *global.first; }

  CapturedStream errors;
  zarntool::GlobalSettings global;
};

}  // namespace driver_test
