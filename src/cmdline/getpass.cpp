/*
 * Fills in what the transfer settings lack before a run: passwords for the host and proxy user
 * names, and a default user agent. get_args takes one settings object at a time and passes each
 * credential to complete_credential, which leaves it alone or prompts through getpass_r and
 * appends the answer to the stored text. getpass_r keeps the terminal's echo off for the length of
 * one read through an EchoOff object. Results are 0 or the out-of-memory code, and the first
 * failure ends the work.
 */
#include "cmdline/getpass.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "util/messages.h"

namespace zarntool {

namespace {

constexpr size_t kPromptSize = 256;
constexpr size_t kAnswerSize = 256;
constexpr int kOutOfMemory = 27;

// Turns echo off on `fd` and puts the saved state back when it goes,
// whatever path leaves the prompt.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    // When `fd` is no terminal this fails and active_ stays false, so the destructor won't write
    // back a state that was never read.
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = tcsetattr(fd_, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    // TCSAFLUSH also discards typed input not yet read, such as the tail of an answer longer than
    // the buffer.
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

void write_stderr(const char* text) {
  // write() may accept only part of the text, hence the loop.
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t written = write(STDERR_FILENO, text, left);
    if (written <= 0) return;
    text += written;
    left -= static_cast<size_t>(written);
  }
}

// Appends ":" and a password typed on the terminal to a user name that has
// none. `kind` is "host" or "proxy".
int complete_credential(OptString& credential, const char* kind, size_t index, bool alone) {
  if (!credential) return 0;
  std::string& text = *credential;
  if (text.find(':') != std::string::npos || (!text.empty() && text[0] == ';')) return 0;
  // For "alice;x" the prompt names only "alice", yet the password is appended to the whole text.
  const std::string user_name = text.substr(0, text.find(';'));
  char prompt[kPromptSize];
  if (index == 0 && alone)
    snprintf(prompt, sizeof(prompt), "Enter %s password for user '%s':", kind, user_name.c_str());
  else
    snprintf(prompt, sizeof(prompt), "Enter %s password for user '%s' on URL #%zu:", kind,
             user_name.c_str(), index + 1);
  char answer[kAnswerSize] = {};
  getpass_r(prompt, answer, sizeof(answer));
  try {
    text += ':';
    text += answer;
  } catch (const std::bad_alloc&) {
    // The stack copy of the password is wiped on both ways out.
    memset(answer, 0, sizeof(answer));
    return kOutOfMemory;
  }
  memset(answer, 0, sizeof(answer));
  return 0;
}

}  // namespace

char* getpass_r(const char* prompt, char* buffer, size_t size) {
  int fd = open("/dev/tty", O_RDONLY);
  const bool opened = fd != -1;
  if (!opened) fd = STDOUT_FILENO;
  {
    // The enclosing block ends this object's life before close(fd); the destructor still needs the
    // open descriptor to restore echo.
    EchoOff quiet(fd);
    write_stderr(prompt);
    ssize_t got = size > 0 ? read(fd, buffer, size) : 0;
    if (got > 0)
      buffer[got - 1] = '\0';  // the line feed, or the last byte of a full buffer
    else if (size > 0)
      buffer[0] = '\0';
    write_stderr("\n");
  }
  if (opened) close(fd);
  return buffer;
}

int get_args(TransferSettings& settings, size_t index) {
  const bool alone = !settings.next;
  int result = 0;
  if (settings.user && !settings.oauth2_bearer)
    result = complete_credential(settings.user, "host", index, alone);
  if (result == 0) result = complete_credential(settings.proxy_user, "proxy", index, alone);
  if (result != 0) return result;
  if (!settings.user_agent) {
    try {
      settings.user_agent = std::string("zarn/") + ZARN_TOOL_VERSION;
    } catch (const std::bad_alloc&) {
      helpf(settings.global ? settings.global->errors : stderr, "out of memory\n");
      return kOutOfMemory;
    }
  }
  return 0;
}

}  // namespace zarntool
