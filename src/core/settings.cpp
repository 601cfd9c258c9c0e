#include "core/settings.h"

namespace zarntool {

void config_init(TransferSettings& settings) {
  ZARN* handle = settings.handle;
  GlobalSettings* global = settings.global;
  TransferSettings* prev = settings.prev;
  std::unique_ptr<TransferSettings> next = std::move(settings.next);
  // Reassigning every field through a fresh record keeps the defaults in one
  // place: the member initialisers of TransferSettings.
  settings.~TransferSettings();
  new (&settings) TransferSettings();
  settings.handle = handle;
  settings.global = global;
  settings.prev = prev;
  settings.next = std::move(next);
}

void config_free(GlobalSettings& global) {
  // Release from the last record back to the first, so no record outlives
  // the one before it and long chains do not recurse.
  TransferSettings* record = global.last;
  while (record) {
    TransferSettings* prev = record->prev;
    if (prev)
      prev->next.reset();
    else
      global.chain.reset();
    record = prev;
  }
  global.first = global.last = global.current = nullptr;
}

Getout* new_getout(TransferSettings& settings) {
  auto entry = std::make_unique<Getout>();
  entry->flags = settings.remote_name_all;
  Getout* raw = entry.get();
  if (settings.url_entries_last)
    settings.url_entries_last->next = std::move(entry);
  else
    settings.url_entries = std::move(entry);
  settings.url_entries_last = raw;
  return raw;
}

TransferSettings* config_append(GlobalSettings& global) {
  auto record = std::make_unique<TransferSettings>();
  TransferSettings* raw = record.get();
  raw->handle = global.handle;
  raw->global = &global;
  raw->prev = global.last;
  global.last->next = std::move(record);
  global.last = raw;
  return raw;
}

namespace {

// Walks `cursor` to the first entry without `flag`; makes a new entry when it
// runs off the end, and then the cursor stays null as the placement rules
// say, so the next walk starts again at the first entry. Entries only ever
// gain these bits, so a later walk for the same flag from the first entry
// would pass every entry before the one made here: `resume` remembers it,
// which keeps a command line of many URLs linear.
Getout* entry_without(TransferSettings& settings, Getout*& cursor, PlacementResume& resume,
                      int flag) {
  if (!cursor) cursor = (resume.entry && resume.flag == flag) ? resume.entry : settings.url_entries.get();
  while (cursor && (cursor->flags & flag)) cursor = cursor->next.get();
  if (cursor) return cursor;
  Getout* made = new_getout(settings);
  resume = PlacementResume{made, flag};
  return made;
}

}  // namespace

Getout* place_url(TransferSettings& settings, const std::string& url) {
  Getout* entry = entry_without(settings, settings.url_cursor, settings.url_resume, ENTRY_HAS_URL);
  entry->url = url;
  entry->flags |= ENTRY_HAS_URL;
  return entry;
}

Getout* place_outfile(TransferSettings& settings, const OptString& outfile, bool remote_name) {
  Getout* entry = entry_without(settings, settings.output_cursor, settings.output_resume, ENTRY_HAS_OUTFILE);
  if (remote_name) {
    entry->outfile.reset();
    entry->flags |= ENTRY_USE_REMOTE_NAME;
  } else {
    entry->outfile = outfile;
    entry->flags &= ~ENTRY_USE_REMOTE_NAME;
  }
  entry->flags |= ENTRY_HAS_OUTFILE;
  return entry;
}

Getout* place_upload(TransferSettings& settings, const std::string& infile) {
  Getout* entry = entry_without(settings, settings.output_cursor, settings.output_resume, ENTRY_HAS_UPLOAD);
  entry->flags |= ENTRY_HAS_UPLOAD;
  if (infile.empty())
    entry->flags |= ENTRY_NO_UPLOAD;
  else
    entry->infile = infile;
  return entry;
}

}  // namespace zarntool
