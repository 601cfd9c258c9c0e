// The bottom transport layer: plain non-blocking TCP.
#pragma once

#include "net/filter.h"

namespace zarn::net {

class SocketFilter : public Filter {
 public:
  explicit SocketFilter(int fd) : fd_(fd) {}
  ZARNcode connect(Transfer&, Connection&) override { return ZARNE_OK; }
  IoResult send(Transfer& t, const char* data, size_t length) override;
  IoResult recv(Transfer& t, char* buffer, size_t capacity) override;
  bool data_pending() const override { return false; }
  const char* name() const override { return "tcp"; }
  // The socket layer leaves error messages to its Connection, which knows
  // whether a failure may still be retried.
  int last_errno() const { return errno_; }

 private:
  int fd_;
  int errno_ = 0;
};

}  // namespace zarn::net
