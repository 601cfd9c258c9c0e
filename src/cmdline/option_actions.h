// What every option action receives, and the action tables of the option
// families. Internal to the command-line module.
#pragma once

#include <span>

#include "cmdline/args.h"
#include "core/settings.h"

namespace zarntool {

struct OptionCall {
  // The argument, or null when the option takes none. It points into a
  // command-line word or a configuration line, both writable, so secrets can
  // be blanked in place.
  char* arg = nullptr;
  bool toggle = true;         // false for the "--no-" form
  bool single_letter = false; // the option was given as one letter
  GlobalSettings& global;
  TransferSettings& settings;
};

using OptionAction = ArgResult (*)(OptionCall&);

struct ActionRow {
  const char* code;
  OptionAction action;
};

std::span<const ActionRow> general_actions();
std::span<const ActionRow> http_actions();
std::span<const ActionRow> connection_actions();
std::span<const ActionRow> tls_actions();

// The action for a dispatch key, or null.
OptionAction find_action(const char* code);

// Whether the library reports the feature bit (ZARN_VERSION_*).
bool library_has(int feature);

// Stores a private copy of the argument; the last occurrence wins.
inline ArgResult copy_arg(OptString& field, const char* arg) {
  field = std::string(arg);
  return ARG_OK;
}

}  // namespace zarntool
