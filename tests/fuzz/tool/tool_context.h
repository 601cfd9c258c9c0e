// A process-like setting for the tool-side fuzz targets: one global record
// with its first settings record and a handle, warnings thrown away, every
// feature claimed so that no option is refused for want of one.
#pragma once

#include <cstdio>
#include <memory>

#include "core/settings.h"
#include "help/help.h"

namespace zarn_fuzz {

class ToolContext {
 public:
  ToolContext() {
    info_.features = 0x7fffffff;
    zarntool::zarninfo = &info_;
    global.errors = sink();
    global.chain = std::make_unique<zarntool::TransferSettings>();
    global.first = global.last = global.chain.get();
    global.handle = zarn_easy_init();
    global.first->handle = global.handle;
    global.first->global = &global;
  }
  ~ToolContext() {
    zarntool::config_free(global);
    if (global.errors_opened && global.errors && global.errors != sink()) fclose(global.errors);
    zarn_easy_cleanup(global.handle);
  }
  ToolContext(const ToolContext&) = delete;
  ToolContext& operator=(const ToolContext&) = delete;

  // Where warnings go: opened once for the whole run.
  static FILE* sink() {
    static FILE* file = fopen("/dev/null", "w");
    return file;
  }

  zarntool::GlobalSettings global;
  zarntool::TransferSettings& settings() { return *global.last; }

 private:
  zarn_version_info_data info_{};
};

}  // namespace zarn_fuzz
