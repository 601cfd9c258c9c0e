// Helpers for tests that talk to real servers on loopback: runs the
// project's server fixtures (tests/servers/*.py) as child processes, and an
// easy handle that collects what a transfer delivers.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zarn/zarn.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zarn_test {

// A fixture script started with "--port-file F ..." that writes its port
// there once it serves; stopped with SIGTERM.
class FixtureProcess {
 public:
  FixtureProcess() = default;
  // A copy would hold the same pid and directory, and both destructors would try to stop and
  // delete them.
  FixtureProcess(const FixtureProcess&) = delete;
  FixtureProcess& operator=(const FixtureProcess&) = delete;
  ~FixtureProcess() { stop(); }

  // `script` is a file name under tests/servers/.
  bool start(const std::string& script, std::vector<std::string> args) {
    namespace fs = std::filesystem;
    // Starts from this header's own path as seen by the compiler: up from tests/unit/lib to tests,
    // then into servers.
    fs::path path = fs::path(__FILE__).parent_path() / ".." / ".." / "servers" / script;
    char pattern[] = "/tmp/zarn-fixture-XXXXXX";
    // mkdtemp fills in the X characters in place, so the pattern must be a writable array. The new
    // directory is empty, so a port file found there can only come from this run.
    if (!mkdtemp(pattern)) return false;
    dir_ = pattern;
    std::string port_file = dir_ + "/port";
    std::vector<std::string> argv = {"python3", path.string(), "--port-file", port_file,
                                     "--lifetime", "300"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test binary
      std::vector<char*> raw;
      // These pointers refer to strings owned by argv, which must stay unchanged until execv; the
      // null added next ends the list.
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execv("/usr/bin/python3", raw.data());
      // Reached only if execv fails. _exit skips the exit handlers and stdio buffers the child
      // inherited from the test binary.
      _exit(127);
    }
    // Polls up to 200 times at 50 ms, about 10 seconds in total, and goes on as soon as the file
    // exists.
    for (int i = 0; i < 200 && !fs::exists(port_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(port_file);
    in >> port_;
    // On a fresh object port_ is still 0 if no port could be read, so the start counts as failed.
    // The directory and any child are kept until stop() or the destructor.
    return port_ > 0;
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      // With WNOHANG, waitpid returns 0 while the child still runs, so this allows about 5 seconds
      // (100 times 50 ms) for a normal exit.
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // If the loop has already reaped the child, this returns -1 rather than 0, so SIGKILL is not
      // sent to a pid that may no longer be ours.
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      // Makes a second stop() harmless, which matters because the destructor calls it again after
      // an explicit stop.
      pid_ = -1;
    }
    // Done after the child has ended, so it cannot write into the directory while it is being
    // deleted.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    dir_.clear();
  }

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

// An easy handle that keeps body, header lines and debug records.
class Easy {
 public:
  Easy() : handle_(zarn_easy_init()) {
    set(ZARNOPT_WRITEFUNCTION, &Easy::on_body);
    set(ZARNOPT_WRITEDATA, this);
    set(ZARNOPT_HEADERFUNCTION, &Easy::on_header);
    set(ZARNOPT_HEADERDATA, this);
    set(ZARNOPT_ERRORBUFFER, error);
    set(ZARNOPT_DEBUGFUNCTION, &Easy::on_debug);
    set(ZARNOPT_DEBUGDATA, this);
    set(ZARNOPT_VERBOSE, 1L);
  }
  ~Easy() { zarn_easy_cleanup(handle_); }
  // The library holds `this` and the address of `error` from the constructor, so the object must
  // stay where it was built.
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  template <class T>
  ZARNcode set(ZARNoption option, T value) {
    // The value is passed on with the caller's own type, hence 1L and not 1 in the constructor.
    return zarn_easy_setopt(handle_, option, value);
  }
  ZARNcode get(const std::string& url) {
    set(ZARNOPT_URL, url.c_str());
    return perform();
  }
  ZARNcode perform() {
    // Results are reset but options are kept, so one handle can run several transfers and show
    // only the latest.
    body.clear();
    headers.clear();
    debug.clear();
    error[0] = '\0';
    return zarn_easy_perform(handle_);
  }
  long info_long(ZARNINFO item) {
    // The return code is dropped, so -99 is what the caller sees if getinfo writes nothing.
    long v = -99;
    zarn_easy_getinfo(handle_, item, &v);
    return v;
  }
  double info_double(ZARNINFO item) {
    double v = -99;
    zarn_easy_getinfo(handle_, item, &v);
    return v;
  }
  std::string info_text(ZARNINFO item) {
    char* v = nullptr;
    zarn_easy_getinfo(handle_, item, &v);
    // A std::string must not be built from null; the marker also keeps a null apart from an empty
    // text.
    return v ? v : "(null)";
  }
  // Every debug record of one kind, joined.
  std::string debug_of(zarn_infotype kind) const {
    std::string out;
    for (const auto& [k, text] : debug)
      if (k == kind) out += text;
    return out;
  }
  std::string header_text() const {
    std::string out;
    for (const auto& h : headers) out += h;
    return out;
  }
  ZARN* raw() { return handle_; }

  std::string body;
  std::vector<std::string> headers;
  std::vector<std::pair<zarn_infotype, std::string>> debug;
  char error[ZARN_ERROR_SIZE] = "";

 private:
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    // The length comes from size times count, so the data needs no terminator and may contain zero
    // bytes.
    static_cast<Easy*>(self)->body.append(data, size * count);
    return size * count;
  }
  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    static_cast<Easy*>(self)->headers.emplace_back(data, size * count);
    return size * count;
  }
  static int on_debug(ZARN*, zarn_infotype kind, char* data, size_t size, void* self) {
    static_cast<Easy*>(self)->debug.emplace_back(kind, std::string(data, size));
    return 0;
  }
  ZARN* handle_;
};

}  // namespace zarn_test
