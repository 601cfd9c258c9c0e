// A C++ program whose callback throws: the exception stops at the C
// boundary, the perform fails with ZARNE_CALLBACK_EXCEPTION and says so in
// the error buffer, and the handle performs again as if nothing happened;
// the same in a multi, where the transfer's message carries the code.
// Argument: a URL to fetch.
#include <zarn/zarn.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    ++failures;
  }
}

size_t throwing(char*, size_t, size_t, void*) { throw std::runtime_error("from the callback"); }
size_t counting(char*, size_t size, size_t count, void* total) {
  *static_cast<size_t*>(total) += size * count;
  return size * count;
}

// The throwing handle in a multi: the exception stays inside the transfer.
void throw_inside_a_multi(ZARN* h, const char* error) {
  ZARNM* multi = zarn_multi_init();
  zarn_easy_setopt(h, ZARNOPT_WRITEFUNCTION, throwing);
  zarn_multi_add_handle(multi, h);
  int running = 1;
  try {
    for (int i = 0; i < 1000 && running > 0; ++i) {
      zarn_multi_perform(multi, &running);
      if (running > 0) zarn_multi_poll(multi, 100, nullptr);
    }
  } catch (...) {
    check(false, "the exception left zarn_multi_perform");
  }
  check(running == 0, "the multi's transfer ended");
  const zarn_multi_message* msg = zarn_multi_info_read(multi, nullptr);
  check(msg && msg->handle == h && msg->result == ZARNE_CALLBACK_EXCEPTION,
        "its message says ZARNE_CALLBACK_EXCEPTION");
  check(std::strstr(error, "exception") != nullptr, "the error buffer names it in a multi too");
  zarn_multi_remove_handle(multi, h);
  zarn_multi_cleanup(multi);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  zarn_global_init(ZARN_GLOBAL_DEFAULT);
  ZARN* h = zarn_easy_init();
  char error[ZARN_ERROR_SIZE] = "";
  zarn_easy_setopt(h, ZARNOPT_URL, argv[1]);
  zarn_easy_setopt(h, ZARNOPT_ERRORBUFFER, error);
  zarn_easy_setopt(h, ZARNOPT_WRITEFUNCTION, throwing);
  ZARNcode rc = ZARNE_OK;
  try {
    rc = zarn_easy_perform(h);
  } catch (...) {
    check(false, "the exception left zarn_easy_perform");
  }
  check(rc == ZARNE_CALLBACK_EXCEPTION, "perform returned ZARNE_CALLBACK_EXCEPTION");
  check(std::strstr(error, "exception") != nullptr, "the error buffer names the exception");

  error[0] = '\0';
  throw_inside_a_multi(h, error);

  size_t total = 0;
  check(zarn_easy_setopt(h, ZARNOPT_WRITEFUNCTION, counting) == ZARNE_OK, "setopt after it");
  zarn_easy_setopt(h, ZARNOPT_WRITEDATA, &total);
  check(zarn_easy_perform(h) == ZARNE_OK, "the handle performs again");
  check(total > 0, "and delivers the body");
  zarn_easy_cleanup(h);
  zarn_global_cleanup();
  return failures;
}
