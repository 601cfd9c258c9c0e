// One line of a long directory listing, in the layout of "ls -l": type and
// permission letters, link count, owner, group, size, date and name. Used
// when the SFTP server does not send a ready-made line of its own.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace zarn::ssh {

struct RemoteEntry {
  std::string name;
  std::optional<unsigned long> permissions;  // st_mode bits, type included
  std::optional<unsigned long> uid;
  std::optional<unsigned long> gid;
  std::optional<uint64_t> size;
  std::optional<time_t> mtime;
  std::string link_target;  // for symbolic links, when known
};

// "drwxr-xr-x" and friends; "?" for the type when the mode is unknown.
std::string mode_letters(std::optional<unsigned long> permissions);

// The line without its line end. Dates within half a year of `now` show
// the time of day, older or future ones the year.
std::string format_listing_line(const RemoteEntry& entry, time_t now);

}  // namespace zarn::ssh
