// A C++ program whose callback throws: the exception stops at the C
// boundary, the perform fails with ZARNE_CALLBACK_EXCEPTION and says so in
// the error buffer, and the handle performs again as if nothing happened.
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

  size_t total = 0;
  check(zarn_easy_setopt(h, ZARNOPT_WRITEFUNCTION, counting) == ZARNE_OK, "setopt after it");
  zarn_easy_setopt(h, ZARNOPT_WRITEDATA, &total);
  check(zarn_easy_perform(h) == ZARNE_OK, "the handle performs again");
  check(total > 0, "and delivers the body");
  zarn_easy_cleanup(h);
  zarn_global_cleanup();
  return failures;
}
