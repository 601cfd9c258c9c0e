/*
 * Tests password prompting by running the code in a child process on a pseudo-terminal while the
 * parent plays the user. The parent waits for each prompt on the screen, types the answer and
 * records what the terminal shows. The child sends its result back through a separate pipe, so it
 * cannot mix with the screen text. Expectations are checked in the parent, since a failure noted
 * in the forked child would not reach this test run.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cmdline/getpass.h"
#include "core/settings.h"

using namespace zarntool;

namespace {

struct PtyRun {
  std::string result;  // what the child reported through its pipe
  std::string screen;  // everything the terminal showed
};

// Reads what is there within `ms`; false once the terminal is gone.
bool read_some(int fd, std::string& into, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A timeout or a poll error counts as "nothing yet"; the caller's deadline ends the waiting.
  if (poll(&p, 1, ms) <= 0) return true;
  char buffer[512];
  ssize_t got = read(fd, buffer, sizeof(buffer));
  // On Linux, reading the master side fails once the child's side has been closed, which is how
  // the end of the terminal shows up.
  if (got <= 0) return false;
  into.append(buffer, static_cast<size_t>(got));
  return true;
}

struct Answer {
  std::string wait_for;  // text the screen shows before it is typed
  std::string typed;
};

// Runs `child` with a fresh pseudo-terminal as its controlling terminal and
// types each answer once the screen shows its prompt.
PtyRun run_on_pty(const std::function<std::string()>& child, const std::vector<Answer>& answers) {
  int report[2];
  if (pipe(report) != 0) return {};
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    close(report[0]);
    std::string result = child();
    // `_exit` skips the exit handlers and stdio buffers inherited from the test process, which
    // would otherwise run or be flushed twice.
    if (write(report[1], result.data(), result.size()) < 0) _exit(2);
    _exit(0);
  }
  // The parent must drop its copy of the write end, or the final read loop would never see end of
  // file.
  close(report[1]);
  PtyRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t next_answer = 0;
  size_t search_from = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (next_answer < answers.size()) {
      const Answer& answer = answers[next_answer];
      // Searching starts behind the previous prompt, so an earlier match cannot trigger the next
      // answer, and prompts have to appear in the listed order.
      size_t at = run.screen.find(answer.wait_for, search_from);
      if (at != std::string::npos) {
        if (write(master, answer.typed.data(), answer.typed.size()) < 0) break;
        search_from = at + answer.wait_for.size();
        ++next_answer;
      }
    }
    if (!read_some(master, run.screen, 50)) break;
    int status = 0;
    // The child is polled for its exit once all answers are typed. Setting `pid` to -1 records
    // that it has been reaped, so the code below neither kills nor waits for it again.
    if (next_answer == answers.size() && waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      break;
    }
  }
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  char buffer[1024];
  // The pipe is drained after the child has ended, so a result has to fit in the pipe's buffer; a
  // larger one would block the child's write until the deadline.
  for (ssize_t got; (got = read(report[0], buffer, sizeof(buffer))) > 0;)
    run.result.append(buffer, static_cast<size_t>(got));
  close(report[0]);
  close(master);
  return run;
}

// Also false when standard input is not a terminal.
bool echo_on() {
  termios now{};
  return tcgetattr(STDIN_FILENO, &now) == 0 && (now.c_lflag & ECHO);
}

}  // namespace

TEST(Getpass, ReadsWithoutEchoAndRestores) {
  PtyRun run = run_on_pty(
      [] {
        char answer[256] = {};
        getpass_r("Secret please:", answer, sizeof(answer));
        // Echo is queried after the prompt has returned, so "echo" shows that the setting was
        // restored. The check that the screen lacks the password shows that it was off during
        // typing.
        return std::string(answer) + "|" + (echo_on() ? "echo" : "quiet");
      },
      {{"Secret please:", "hunter2\n"}});
  EXPECT_EQ(run.result, "hunter2|echo");
  EXPECT_NE(run.screen.find("Secret please:"), std::string::npos);
  EXPECT_EQ(run.screen.find("hunter2"), std::string::npos) << run.screen;
}

TEST(Getpass, LongAnswerIsCut) {
  PtyRun run = run_on_pty(
      [] {
        char answer[256] = {};
        getpass_r("p:", answer, sizeof(answer));
        return std::string(answer);
      },
      {{"p:", std::string(300, 'x') + "\n"}});
  // The 256-byte buffer keeps 255 characters and the terminator.
  EXPECT_EQ(run.result, std::string(255, 'x'));
}

TEST(GetArgs, PromptTexts) {
  struct Case {
    OptString user;
    OptString proxy_user;
    size_t index;
    bool alone;
    const char* prompt;
    std::string stored;  // user, then "|" and proxy_user
  };
  // Options after `;` are left out of the prompt but kept in the stored value, with the password
  // added at the very end. The URL number appears when another settings block follows, and counts
  // from one: index 1 prints `#2`.
  const Case cases[] = {
      {"alice", std::nullopt, 0, true, "Enter host password for user 'alice':", "alice:pw|"},
      {"alice;AUTH=x", std::nullopt, 0, true, "Enter host password for user 'alice':",
       "alice;AUTH=x:pw|"},
      {"bob", std::nullopt, 1, false, "Enter host password for user 'bob' on URL #2:", "bob:pw|"},
      {"bob", std::nullopt, 0, false, "Enter host password for user 'bob' on URL #1:", "bob:pw|"},
      {std::nullopt, "px", 0, true, "Enter proxy password for user 'px':", "|px:pw"},
  };
  for (const Case& c : cases) {
    PtyRun run = run_on_pty(
        [&c] {
          TransferSettings settings;
          TransferSettings following;
          if (!c.alone) settings.next.reset(&following);
          settings.user = c.user;
          settings.proxy_user = c.proxy_user;
          int rc = get_args(settings, c.index);
          // `following` lives on the stack, so ownership must be given up before `settings` is
          // destroyed, or its `next` pointer would delete a local object.
          settings.next.release();
          return std::to_string(rc) + settings.user.value_or("") + "|" +
                 settings.proxy_user.value_or("");
        },
        {{c.prompt, "pw\n"}});
    EXPECT_EQ(run.result, "0" + c.stored) << c.prompt;
    EXPECT_NE(run.screen.find(c.prompt), std::string::npos) << run.screen;
  }
}

TEST(GetArgs, ServerPromptComesBeforeProxyPrompt) {
  PtyRun run = run_on_pty(
      [] {
        TransferSettings settings;
        settings.user = "u";
        settings.proxy_user = "p";
        get_args(settings, 0);
        return *settings.user + "|" + *settings.proxy_user;
      },
      {{"Enter host password for user 'u':", "one\n"},
       {"Enter proxy password for user 'p':", "two\n"}});
  EXPECT_EQ(run.result, "u:one|p:two");
}

TEST(GetArgs, NoPromptNeeded) {
  TransferSettings settings;
  // The colon already supplies an empty password, so there is no prompt and this can run without a
  // pseudo-terminal.
  settings.user = "name:";
  EXPECT_EQ(get_args(settings, 0), 0);
  EXPECT_EQ(settings.user, "name:");
  EXPECT_EQ(settings.user_agent, std::string("zarn/") + ZARN_TOOL_VERSION);

  // A bearer token removes the need for a host password, and a proxy user with nothing before the
  // `;` is not asked about either. A user agent that is already set is kept.
  TransferSettings bearer;
  bearer.user = "name";
  bearer.oauth2_bearer = "token";
  bearer.user_agent = "mine";
  bearer.proxy_user = ";opts";
  EXPECT_EQ(get_args(bearer, 0), 0);
  EXPECT_EQ(bearer.user, "name");
  EXPECT_EQ(bearer.proxy_user, ";opts");
  EXPECT_EQ(bearer.user_agent, "mine");
}
