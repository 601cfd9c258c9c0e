// The argument loop, the option dispatcher and the result texts.
#include "cmdline/args.h"

#include <cstring>
#include <new>
#include <string>

#include "cmdline/option_actions.h"
#include "cmdline/option_table.h"
#include "help/help.h"
#include "util/messages.h"
#include "util/utils.h"

namespace zarntool {

// Each text finishes a sentence the caller begins, such as "option --foo: is unknown". Codes
// without a text, ARG_HELP and ARG_NEXT among them, give "unknown error".
const char* param2text(int code) {
  switch (code) {
    case ARG_AMBIGUOUS: return "is ambiguous";
    case ARG_UNKNOWN: return "is unknown";
    case ARG_NEEDS_VALUE: return "requires parameter";
    case ARG_BAD_USE: return "is badly used here";
    case ARG_TRAILING: return "had unsupported trailing garbage";
    case ARG_BAD_NUMBER: return "expected a proper numerical parameter";
    case ARG_NEGATIVE: return "expected a positive numerical parameter";
    case ARG_LIBRARY_LACKS: return "the installed libzarn version doesn't support this";
    case ARG_NO_MEMORY: return "out of memory";
    default: return "unknown error";
  }
}

// `current` is the kind chosen so far. Asking for the same kind again is accepted; a different one
// warns, returns 1 and keeps the first: with HTTPREQ_GET (1) set, a call for HTTPREQ_HEAD (2)
// leaves 1.
int SetHTTPrequest(TransferSettings& settings, int kind, int& current) {
  if (current != HTTPREQ_UNSPEC && current != kind) {
    warnf(settings, "You can only select one HTTP request!\n");
    return 1;
  }
  current = kind;
  return 0;
}

bool library_has(int feature) { return zarninfo && (zarninfo->features & feature); }

// Codes are compared exactly, case included, and the first match in family order wins, so a
// duplicate in a later family is never reached.
OptionAction find_action(const char* code) {
  for (auto family : {general_actions(), http_actions(), connection_actions(), tls_actions()})
    for (const ActionRow& row : family)
      if (strcmp(row.code, code) == 0) return row.action;
  return nullptr;
}

namespace {

ArgResult run_action(const char* code, char* arg, bool toggle, bool single_letter,
                     GlobalSettings& global, TransferSettings& settings) {
  OptionAction action = find_action(code);
  if (!action) return ARG_UNKNOWN;
  OptionCall call{arg, toggle, single_letter, global, settings};
  // Turned into a result here so that running out of memory reaches the user the same way as other
  // option errors.
  try {
    return action(call);
  } catch (const std::bad_alloc&) {
    return ARG_NO_MEMORY;
  }
}

ArgResult long_option(const char* name, char* next, bool& used, GlobalSettings& global,
                      TransferSettings& settings) {
  LongLookup found = find_long_option(name);
  if (found.status == LookupStatus::ambiguous) return ARG_AMBIGUOUS;
  if (found.status == LookupStatus::unknown) return ARG_UNKNOWN;
  char* arg = nullptr;
  // `used` is set only when the option takes `next`; otherwise that word stays for parse_args to
  // handle on its own.
  if (found.row->takes_argument) {
    if (!next) return ARG_NEEDS_VALUE;
    arg = next;
    used = true;
  }
  return run_action(found.row->code, arg, found.toggle, false, global, settings);
}

// A group of single letters; an argument may follow attached or as the next word.
ArgResult letter_options(char* letters, char* next, bool& used, GlobalSettings& global,
                         TransferSettings& settings) {
  // For "-abX" where only b takes an argument, a runs with none, then b gets "X" and the word
  // ends. Letters already run keep their effect when a later one fails.
  for (char* letter = letters;; ++letter) {
    const OptionRow* row = find_letter_option(*letter);
    if (!row) return ARG_UNKNOWN;
    char* arg = nullptr;
    bool ends_word = false;
    if (row->takes_argument) {
      ends_word = true;
      if (letter[1]) {
        arg = letter + 1;
      } else if (next) {
        arg = next;
        used = true;
      } else {
        return ARG_NEEDS_VALUE;
      }
    }
    const char key[2] = {*letter, '\0'};
    ArgResult result = run_action(key, arg, true, true, global, settings);
    if (result != ARG_OK || ends_word || !letter[1]) return result;
  }
}

}  // namespace

ArgResult getparameter(const char* word, char* next, bool& used, GlobalSettings& global,
                       TransferSettings& settings) {
  used = false;
  // Words come from the argument vector or a configuration line, both
  // writable: an attached password can then be blanked where it stands.
  char* writable = const_cast<char*>(word);
  // A word without a dash, as configuration lines may have, is looked up as a long name, so "url"
  // and "--url" mean the same.
  if (word[0] == '-' && word[1] != '-') return letter_options(writable + 1, next, used, global, settings);
  const char* name = word[0] == '-' ? word + 2 : word;
  return long_option(name, next, used, global, settings);
}

namespace {

bool has_first_url(const TransferSettings& settings) {
  return settings.url_entries && settings.url_entries->url;
}

}  // namespace

int open_next_record(GlobalSettings& global) {
  // A record still without a URL stays in use, so a leading or doubled --next adds no empty
  // record.
  if (!has_first_url(*global.last)) return ARG_OK;
  try {
    TransferSettings* record = config_append(global);
    config_init(*record);
  } catch (const std::bad_alloc&) {
    return ARG_NO_MEMORY;
  }
  return ARG_OK;
}

int parse_args(GlobalSettings& global, int argc, char* argv[]) {
  if (argc < 2) return ARG_OK;
  bool options_allowed = true;
  int result = ARG_OK;
  const char* failed = nullptr;
  for (int i = 1; i < argc && result == ARG_OK; ++i) {
    char* word = argv[i];
    char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    bool used = false;
    if (options_allowed && word[0] == '-') {
      // Only the first "--" is a switch; after it, words with a dash, a second "--" included, are
      // passed on as URLs.
      if (zarn_strequal(word, "--")) {
        options_allowed = false;
        continue;
      }
      result = getparameter(word, next, used, global, *global.last);
      if (result == ARG_NEXT) result = open_next_record(global);
      else if (result == ARG_OK && used) ++i;
    } else {
      // The word is itself the argument of --url, so `used` is ignored and `i` must not move a
      // second time.
      result = getparameter("--url", word, used, global, *global.last);
    }
    if (result != ARG_OK) failed = word;
  }
  // Help, manual, version and engine requests stop the loop as errors do, but the caller gets
  // their code with no message printed here.
  if (result != ARG_OK && result != ARG_HELP && result != ARG_MANUAL && result != ARG_VERSION &&
      result != ARG_ENGINES)
    helpf(global.errors, "option %s: %s\n", failed, param2text(result));
  return result;
}

}  // namespace zarntool
