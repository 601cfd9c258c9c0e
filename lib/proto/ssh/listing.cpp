#include "proto/ssh/listing.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>

namespace zarn::ssh {
namespace {

constexpr time_t kHalfYear = 182 * 24 * 3600;

char type_letter(unsigned long mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return 'd';
    case S_IFLNK: return 'l';
    case S_IFCHR: return 'c';
    case S_IFBLK: return 'b';
    case S_IFIFO: return 'p';
    case S_IFSOCK: return 's';
    default: return '-';
  }
}

// The execute letter, which also shows set-id and sticky bits.
char exec_letter(bool exec, bool special, char special_letter) {
  if (!special) return exec ? 'x' : '-';
  // A capital shows a special bit without execute permission: mode 04644 gives "rwSr--r--", while
  // 01777 ends in "t".
  return exec ? special_letter : static_cast<char>(special_letter - 'a' + 'A');
}

std::string date_text(std::optional<time_t> mtime, time_t now) {
  // Twelve blanks, as wide as either date format below.
  if (!mtime) return "            ";
  tm local{};
  time_t when = *mtime;
  localtime_r(&when, &local);
  char text[32];
  // The window reaches both ways, so a time up to 182 days ahead also shows its hour.
  bool recent = when <= now + kHalfYear && when >= now - kHalfYear;
  strftime(text, sizeof text, recent ? "%b %e %H:%M" : "%b %e  %Y", &local);
  return text;
}

std::string id_text(std::optional<unsigned long> id) {
  return id ? std::to_string(*id) : std::string("?");
}

}  // namespace

std::string mode_letters(std::optional<unsigned long> permissions) {
  if (!permissions) return "?---------";
  unsigned long m = *permissions;
  std::string letters(10, '-');
  letters[0] = type_letter(m);
  letters[1] = (m & S_IRUSR) ? 'r' : '-';
  letters[2] = (m & S_IWUSR) ? 'w' : '-';
  letters[3] = exec_letter(m & S_IXUSR, m & S_ISUID, 's');
  letters[4] = (m & S_IRGRP) ? 'r' : '-';
  letters[5] = (m & S_IWGRP) ? 'w' : '-';
  letters[6] = exec_letter(m & S_IXGRP, m & S_ISGID, 's');
  letters[7] = (m & S_IROTH) ? 'r' : '-';
  letters[8] = (m & S_IWOTH) ? 'w' : '-';
  letters[9] = exec_letter(m & S_IXOTH, m & S_ISVTX, 't');
  return letters;
}

std::string format_listing_line(const RemoteEntry& entry, time_t now) {
  char head[128];
  // With 64-bit ids and size at 20 digits each, this part takes 79 characters at most; the name
  // has no such limit and is appended outside the buffer. An unknown size prints as 0.
  snprintf(head, sizeof head, "%s    1 %-8s %-8s %8" PRIu64 " ",
           mode_letters(entry.permissions).c_str(), id_text(entry.uid).c_str(),
           id_text(entry.gid).c_str(), entry.size.value_or(0));
  std::string line = head;
  line += date_text(entry.mtime, now);
  line += ' ';
  line += entry.name;
  if (!entry.link_target.empty()) line += " -> " + entry.link_target;
  return line;
}

}  // namespace zarn::ssh
