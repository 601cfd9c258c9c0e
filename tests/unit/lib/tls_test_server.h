// Starts tests/servers/nginx_tls.py (Debian's nginx with TLS on free
// loopback ports) for a test suite and stops it afterwards.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zarn/zarn.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace zarn_test {

class TlsTestServer {
 public:
  // Returns false (with `error` set) when the server did not come up.
  bool start(std::string& error) {
    namespace fs = std::filesystem;
    fs::path script = fs::path(__FILE__).parent_path() / ".." / ".." / "servers" / "nginx_tls.py";
    char pattern[] = "/tmp/zarn-tls-XXXXXX";
    if (!mkdtemp(pattern)) return fail(error, "mkdtemp failed");
    dir_ = pattern;
    std::string info = dir_ + "/info.json";
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return fail(error, "pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(pipe_fds[0], 0);
      close(pipe_fds[0]);
      close(pipe_fds[1]);
      execl("/usr/bin/python3", "python3", script.c_str(), "--dir", dir_.c_str(), "--info-file",
            info.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pipe_fds[0]);
    keep_alive_fd_ = pipe_fds[1];
    for (int i = 0; i < 300 && !fs::exists(info); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!fs::exists(info)) return fail(error, "nginx_tls.py did not report ready");
    std::ifstream in(info);
    std::stringstream text;
    text << in.rdbuf();
    std::string json = text.str();
    std::regex entry("\"([a-z0-9]+)\": ([0-9]+)");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), entry);
         it != std::sregex_iterator(); ++it)
      ports_[(*it)[1]] = std::stoi((*it)[2]);
    pki_ = dir_ + "/pki";
    return true;
  }

  void stop() {
    if (keep_alive_fd_ >= 0) close(keep_alive_fd_);
    keep_alive_fd_ = -1;
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, &status, 0);
      }
    }
    pid_ = -1;
    if (!dir_.empty() && !getenv("ZARN_KEEP_SERVER_DIR")) std::filesystem::remove_all(dir_);
  }

  int port(const std::string& name) const {
    auto it = ports_.find(name);
    return it == ports_.end() ? 0 : it->second;
  }
  std::string pki(const std::string& file) const { return pki_ + "/" + file; }
  std::string url(const std::string& name, const std::string& path = "/index.html",
                  const std::string& host = "localhost") const {
    bool plain = name == "plain" || name == "h2plain" || name == "h2c";
    return std::string(plain ? "http" : "https") + "://" + host + ":" +
           std::to_string(port(name)) + path;
  }

 private:
  static bool fail(std::string& error, const char* what) {
    error = what;
    return false;
  }
  std::string dir_;
  std::string pki_;
  pid_t pid_ = -1;
  int keep_alive_fd_ = -1;
  std::map<std::string, int> ports_;
};

// A test suite sharing one TLS nginx: started before its first test,
// stopped after its last.
class TlsServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zarn_global_init(ZARN_GLOBAL_ALL);
    server = new TlsTestServer;
    std::string error;
    if (!server->start(error)) {
      delete server;
      server = nullptr;
      FAIL() << error;
    }
  }
  static void TearDownTestSuite() {
    if (server) server->stop();
    delete server;
    server = nullptr;
  }
  static inline TlsTestServer* server = nullptr;
};

}  // namespace zarn_test
