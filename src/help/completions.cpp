#include "help/completions.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "help/help.h"

namespace zarntool {

namespace {

// Help for the options the usage text has no row for. Every other option
// takes its line from the usage text, directly or through a row that
// shares its code.
struct ExtraSummary {
  const char* long_name;
  const char* summary;
};

constexpr ExtraSummary kExtraSummaries[] = {
    {"epsv", "Use EPSV for passive mode (F)"},
    {"npn", "Offer protocols with NPN (SSL)"},
    {"alpn", "Offer protocols with ALPN (SSL)"},
    {"ntlm-wb", "Authenticate with NTLM through the winbind helper (H)"},
    {"eprt", "Use EPRT for active mode (F)"},
    {"sessionid", "Resume TLS sessions (SSL)"},
    {"keepalive", "Send TCP keep-alive probes"},
    {"test-event", "Accepted and ignored outside debug builds"},
    {"proxy-header", "Send this header line to the proxy only"},
    {"buffer", "Buffer received data before writing it out"},
    {"disable", "As the first option: do not read .zarnrc"},
    {"telnet-options", "Set a TELNET option, as OPT=VALUE"},
    {"json", "POST DATA as JSON, with JSON content type and accept headers (H)"},
    {"fail-with-body", "Exit 22 on a status of 400 or above, but keep the body (H)"},
    {"parallel", "Run the URLs at once"},
    {"parallel-max", "Transfers -Z runs at once (default 50, at most 300)"},
    {"retry-connrefused", "With --retry, also retry a refused connection"},
    {"retry-all-errors", "With --retry, retry every failure"},
    {"http2-prior-knowledge", "Speak HTTP/2 on plain connections from the start (H)"},
    {"tlsv1.3", "Ask for TLS 1.3 (SSL)"},
    {"hsts", "Keep an HSTS cache in FILE; known hosts get HTTPS (H)"},
};

std::string_view trimmed(std::string_view text) {
  size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(' ') - start + 1);
}

// One row of the usage text: " -X, --name ARG Help", " -X  --name ARG Help"
// or "     --name ARG Help".
struct UsageRow {
  char letter = 0;
  std::string name;  // after the dashes
  std::string rest;  // the argument word (if any) and the help
};

std::vector<UsageRow> usage_rows() {
  std::vector<UsageRow> rows;
  for (const char* entry : usage_lines()) {
    std::string_view text(entry);
    while (!text.empty()) {
      size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      UsageRow row;
      // The --next row writes its letter without the comma.
      if (line.size() > 5 && line.substr(0, 2) == " -" &&
          (line.substr(3, 2) == ", " || line.substr(3, 2) == "  ")) {
        row.letter = line[2];
        line.remove_prefix(5);
      } else if (line.substr(0, 5) == "     ") {
        line.remove_prefix(5);
      } else {
        continue;
      }
      if (line.substr(0, 2) != "--") continue;
      line.remove_prefix(2);
      size_t blank = line.find(' ');
      row.name = std::string(line.substr(0, blank));
      if (blank != std::string_view::npos) row.rest = std::string(line.substr(blank + 1));
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// The help of a usage row: what follows the argument word, if any.
std::string help_of(const UsageRow& row, bool takes_argument) {
  std::string_view rest = row.rest;
  if (takes_argument) {
    size_t blank = rest.find(' ');
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  }
  return std::string(trimmed(rest));
}

const UsageRow* usage_row_named(const std::vector<UsageRow>& rows, std::string_view name) {
  for (const UsageRow& row : rows)
    if (row.name == name) return &row;
  return nullptr;
}

std::optional<std::string> extra_summary(std::string_view name) {
  for (const ExtraSummary& extra : kExtraSummaries)
    if (name == extra.long_name) return std::string(extra.summary);
  return std::nullopt;
}

// A usage row for `row` itself or for another name of the same option.
const UsageRow* usage_row_for(const std::vector<UsageRow>& rows, const OptionRow& row,
                              std::string_view name) {
  if (const UsageRow* own = usage_row_named(rows, name)) return own;
  for (const OptionRow& other : option_table()) {
    if (strcmp(other.code, row.code) != 0 || &other == &row) continue;
    if (const UsageRow* shared = usage_row_named(rows, trimmed(other.long_name))) return shared;
  }
  return nullptr;
}

std::string single_quoted_sh(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// zsh's _arguments reads brackets and colons in a description.
std::string zsh_description(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string fish_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::vector<CompletionEntry> completion_entries() {
  const std::vector<UsageRow> rows = usage_rows();
  std::vector<CompletionEntry> entries;
  for (const OptionRow& row : option_table()) {
    std::string name(trimmed(row.long_name));
    CompletionEntry entry{name, 0, row.takes_argument, {}};
    if (const UsageRow* usage = usage_row_for(rows, row, name)) {
      if (usage->name == name) entry.letter = usage->letter;
      entry.summary = help_of(*usage, row.takes_argument);
    } else if (auto extra = extra_summary(name)) {
      entry.summary = *extra;
    }
    // The usage text shows some switches by their "no-" form only.
    if (const UsageRow* negated = usage_row_named(rows, "no-" + name))
      entries.push_back({"no-" + name, negated->letter, false, help_of(*negated, false)});
    if (name == "disable") entry.letter = 'q';  // its usage row has no long name
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string bash_completion(const std::vector<CompletionEntry>& entries) {
  std::string words, with_argument;
  for (const CompletionEntry& e : entries) {
    words += (words.empty() ? "--" : " --") + e.long_name;
    if (!e.takes_argument) continue;
    with_argument += (with_argument.empty() ? "--" : "|--") + e.long_name;
    if (e.letter) with_argument += std::string("|-") + e.letter;
  }
  return "# bash completion for zarn; generated from its option table, do not edit.\n"
         "_zarn() {\n"
         "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
         "  local prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
         "  COMPREPLY=()\n"
         "  case \"$prev\" in\n"
         "    " + with_argument + ")\n"
         "      return 0 ;;  # the option's value: file names by default\n"
         "  esac\n"
         "  if [[ \"$cur\" == -* ]]; then\n"
         "    COMPREPLY=( $(compgen -W " + single_quoted_sh(words) + " -- \"$cur\") )\n"
         "  fi\n"
         "}\n"
         "complete -o default -o bashdefault -F _zarn zarn\n";
}

std::string zsh_completion(const std::vector<CompletionEntry>& entries) {
  std::string out =
      "#compdef zarn\n"
      "# zsh completion for zarn; generated from its option table, do not edit.\n"
      "_arguments -s \\\n";
  for (const CompletionEntry& e : entries) {
    std::string description = "[" + zsh_description(e.summary) + "]";
    std::string value = e.takes_argument ? ":value:_files" : "";
    if (e.letter) out += "  " + single_quoted_sh(std::string("-") + e.letter + description + value) + " \\\n";
    out += "  " + single_quoted_sh("--" + e.long_name + description + value) + " \\\n";
  }
  out += "  '*:URL:_urls'\n";
  return out;
}

std::string fish_completion(const std::vector<CompletionEntry>& entries) {
  std::string out = "# fish completion for zarn; generated from its option table, do not edit.\n";
  for (const CompletionEntry& e : entries) {
    out += "complete -c zarn";
    if (e.letter) out += std::string(" -s ") + e.letter;
    out += " -l " + e.long_name;
    if (e.takes_argument) out += " -r";
    out += " -d " + fish_quoted(e.summary) + "\n";
  }
  return out;
}

}  // namespace zarntool
