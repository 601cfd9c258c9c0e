// Where a request body comes from: POSTFIELDS bytes, the read function, or
// a multipart form. The engine pulls from it and rewinds it for resends.
#pragma once

#include <zarn/zarn.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "proto/http/multipart.h"

namespace zarn {
class Transfer;
}

namespace zarn::http {

class BodySource {
 public:
  virtual ~BodySource() = default;
  // Total bytes, or -1 when unknown (sent chunked).
  virtual int64_t size() const = 0;
  // Up to `capacity` bytes; `got` 0 with ZARNE_OK means the end.
  virtual ZARNcode read(Transfer& t, char* buffer, size_t capacity, size_t& got) = 0;
  virtual ZARNcode rewind(Transfer& t) = 0;
};

// Bytes the caller handed over (binary safe, no copy).
std::unique_ptr<BodySource> memory_body(std::string_view data);
// The read function, with its announced size (-1: unknown).
std::unique_ptr<BodySource> callback_body(int64_t size);
// `data` with every LF sent as CR LF (ZARNOPT_CRLF); its size is unknown.
std::unique_ptr<BodySource> crlf_body(std::unique_ptr<BodySource> data);
// A multipart form; fails with the form's own code and message.
ZARNcode form_body(Transfer& t, const zarn_httppost* form, std::unique_ptr<BodySource>& out,
                   std::string& content_type);

}  // namespace zarn::http
