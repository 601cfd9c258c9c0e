// Source recorder for --libzarn: collects the lines of a C program that
// performs the same transfers, and writes it at the end of the run.
#pragma once

#include "core/settings.h"

namespace zarntool {

// The five sections of the generated program, in the order they are written
// (toohard is folded into code at every perform).
struct EasySrcSections {
  SList decl;
  SList data;
  SList code;
  SList toohard;
  SList clean;
};

// The run's recorder. Single-threaded; lives for the whole process.
EasySrcSections& easysrc_sections();
extern int easysrc_form_count;
extern int easysrc_slist_count;

// Appends a copy of `line`; 27 (and every section discarded) when out of memory.
int easysrc_add(SList& section, const char* line);
int easysrc_addf(SList& section, const char* format, ...) __attribute__((format(printf, 2, 3)));

int easysrc_init();
int easysrc_perform();
int easysrc_cleanup();
void dumpeasysrc(GlobalSettings& global);
void easysrc_discard_all();

}  // namespace zarntool
