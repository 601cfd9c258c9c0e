// What the driver keeps for the URL being transferred: the callbacks' user
// data and the texts that option application and perform read.
#pragma once

#include <string>

#include "core/settings.h"
#include "transfer/header_cb.h"
#include "transfer/outstream.h"
#include "transfer/progressbar.h"
#include "transfer/readseek.h"

namespace zarntool {

struct UrlTransfer {
  std::string url;
  OptString output_name;
  OptString upload_file;
  zarn_off_t upload_size = -1;
  bool upload_opened = false;
  int entry_flags = 0;
  long url_number = 0;
  OutStream body;
  InStream input;
  ProgressBar progress;
  HeaderCallbackData header_data;
  OutStream* header_dump = nullptr;
  char* error_buffer = nullptr;  // ZARN_ERROR_SIZE bytes, owned by the operation
};

}  // namespace zarntool
