/*
 * Splits netrc text into tokens, gathers them into entries in file order, and only then searches
 * the entries for the host. netrc_lookup() loads the file and passes its text to
 * netrc_lookup_text(), which does the parsing and matching. Both share one error string with the
 * tokenizer, whose empty result means the end of the text only while that string is empty.
 */
#include "util/netrc.h"

#include "util/read_file.h"
#include "util/strings.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace zarn {

namespace {

constexpr size_t kMaxNetrcSize = 1 << 20;

// Splits netrc text into tokens; a "macdef" body (up to an empty line) is
// skipped whole, since macros are not credentials.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}

  std::optional<std::string> next(std::string& error) {
    skip_space();
    if (pos_ >= text_.size()) return std::nullopt;
    if (text_[pos_] == '"') return quoted(error);
    // A '#' or a quote is special only at the front of a token, so ab#c is one plain token.
    size_t start = pos_;
    while (pos_ < text_.size() && !is_space(text_[pos_])) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  void skip_macro_body() {
    // The body starts on the line after "macdef name" and ends at an empty line.
    size_t eol = text_.find('\n', pos_);
    if (eol == std::string_view::npos) {
      pos_ = text_.size();
      return;
    }
    // The search starts at the newline ending the macdef line, so an empty line directly after it
    // closes an empty body.
    size_t end = text_.find("\n\n", eol);
    pos_ = end == std::string_view::npos ? text_.size() : end + 2;
  }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  void skip_space() {
    while (pos_ < text_.size()) {
      if (is_space(text_[pos_])) {
        ++pos_;
      } else if (text_[pos_] == '#') {  // comment to the end of the line
        size_t eol = text_.find('\n', pos_);
        pos_ = eol == std::string_view::npos ? text_.size() : eol + 1;
      } else {
        break;
      }
    }
  }

  std::optional<std::string> quoted(std::string& error) {
    std::string token;
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      // A backslash makes the next character literal: \" adds a quote and \n adds the letter n.
      if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
      token += text_[pos_++];
    }
    if (pos_ >= text_.size()) {
      error = "unterminated quoted token in netrc file";
      return std::nullopt;
    }
    ++pos_;
    return token;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

struct Entry {
  bool is_default = false;
  std::string machine;
  NetrcCredentials credentials;
};

}  // namespace

// The whole text is parsed before anything is matched, so a syntax error after the right entry
// still fails the lookup. `out` is written only when an entry is found.
NetrcStatus netrc_lookup_text(std::string_view text, std::string_view host,
                              std::string_view wanted_login, NetrcCredentials& out,
                              std::string& error) {
  Tokenizer tokens(text);
  std::vector<Entry> entries;
  error.clear();
  while (auto token = tokens.next(error)) {
    if (iequals(*token, "machine")) {
      auto name = tokens.next(error);
      if (!name) {
        error = error.empty() ? "netrc: 'machine' without a host name" : error;
        return NetrcStatus::syntax_error;
      }
      // Login and password tokens that follow belong to this entry until the next "machine" or
      // "default".
      entries.push_back(Entry{false, *name, {}});
    } else if (iequals(*token, "default")) {
      entries.push_back(Entry{true, "", {}});
    } else if (iequals(*token, "login") || iequals(*token, "password") ||
               iequals(*token, "account")) {
      // The value is taken whatever it says, so a password spelled "machine" starts no new entry.
      auto value = tokens.next(error);
      if (!value) {
        error = error.empty() ? "netrc: '" + *token + "' without a value" : error;
        return NetrcStatus::syntax_error;
      }
      if (entries.empty()) continue;  // stray value outside any entry
      NetrcCredentials& cred = entries.back().credentials;
      // An account value is consumed but not kept, and a repeated login or password replaces the
      // earlier one.
      if (iequals(*token, "login")) {
        cred.login = *value;
        cred.has_login = true;
      } else if (iequals(*token, "password")) {
        cred.password = *value;
        cred.has_password = true;
      }
    } else if (iequals(*token, "macdef")) {
      tokens.next(error);
      tokens.skip_macro_body();
    }
  }
  // An unterminated quote also ends the loop, and only the message tells it from the end of the
  // text.
  if (!error.empty()) return NetrcStatus::syntax_error;

  auto acceptable = [&](const Entry& e) {
    return wanted_login.empty() || (e.credentials.has_login && e.credentials.login == wanted_login);
  };
  // Default entries wait for the second loop, so a matching machine entry wins even when "default"
  // stands before it.
  for (const Entry& e : entries) {
    if (!e.is_default && iequals(e.machine, host) && acceptable(e)) {
      out = e.credentials;
      return NetrcStatus::found;
    }
  }
  for (const Entry& e : entries) {
    if (e.is_default && acceptable(e)) {
      out = e.credentials;
      return NetrcStatus::found;
    }
  }
  return NetrcStatus::not_found;
}

NetrcStatus netrc_lookup(const std::string& path, std::string_view host,
                         std::string_view wanted_login, NetrcCredentials& out,
                         std::string& error) {
  std::string text;
  switch (read_whole_file(path, kMaxNetrcSize, text)) {
    case ReadStatus::ok:
      break;
    case ReadStatus::missing:
      return NetrcStatus::file_missing;
    case ReadStatus::too_large:
      error = "netrc file " + path + " is too large";
      return NetrcStatus::syntax_error;
    case ReadStatus::failed:
      error = "netrc file " + path + " cannot be read: " + strerror(errno);
      return NetrcStatus::syntax_error;
  }
  return netrc_lookup_text(text, host, wanted_login, out, error);
}

// An empty HOME counts as unset, and the password database is asked for the effective user. When
// neither gives a directory, the result is "/.netrc".
std::string netrc_default_path() {
  const char* home = getenv("HOME");
  std::string dir;
  if (home && *home) {
    dir = home;
  } else if (const passwd* pw = getpwuid(geteuid())) {
    dir = pw->pw_dir ? pw->pw_dir : "";
  }
  return dir + "/.netrc";
}

}  // namespace zarn
