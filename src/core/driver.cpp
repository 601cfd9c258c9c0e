// Foundation stub of the transfer driver: one perform per URL entry, body to
// standard output or the -o file. The driver work replaces this file whole.
#include "core/driver.h"

#include <cstdio>

#include "util/messages.h"

namespace zarntool {

namespace {

struct StubOutput {
  const char* name = nullptr;
  FILE* stream = nullptr;
  bool failed = false;
};

size_t stub_write(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<StubOutput*>(user);
  if (!out->stream) {
    out->stream = fopen(out->name, "wb");
    if (!out->stream) {
      out->failed = true;
      return 0;
    }
  }
  return fwrite(data, size, count, out->stream);
}

}  // namespace

int run_operation(GlobalSettings& global, TransferSettings& settings) {
  if (!settings.url_entries || !settings.url_entries->url) {
    helpf(global.errors, "no URL specified!\n");
    return 2;
  }
  int result = 0;
  char errorbuf[ZARN_ERROR_SIZE];
  for (Getout* entry = settings.url_entries.get(); entry; entry = entry->next.get()) {
    if (!entry->url) continue;
    StubOutput out;
    if (entry->outfile && *entry->outfile != "-")
      out.name = entry->outfile->c_str();
    else
      out.stream = stdout;
    errorbuf[0] = 0;
    zarn_easy_setopt(global.handle, ZARNOPT_URL, entry->url->c_str());
    zarn_easy_setopt(global.handle, ZARNOPT_WRITEFUNCTION, stub_write);
    zarn_easy_setopt(global.handle, ZARNOPT_WRITEDATA, &out);
    zarn_easy_setopt(global.handle, ZARNOPT_ERRORBUFFER, errorbuf);
    result = zarn_easy_perform(global.handle);
    if (out.stream && out.stream != stdout) fclose(out.stream);
    if (result != 0 && global.show_error)
      zarn_mfprintf(global.errors, "zarn: (%d) %s\n", result,
                    errorbuf[0] ? errorbuf : zarn_easy_strerror(static_cast<ZARNcode>(result)));
  }
  return result;
}

}  // namespace zarntool
