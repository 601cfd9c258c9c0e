// What a perform records for zarn_easy_getinfo.
#pragma once

#include <zarn/zarn.h>

#include <string>

namespace zarn {

struct TransferInfo {
  std::string effective_url;
  long response_code = 0;
  long http_connectcode = 0;
  long http_version = 0;
  // Seconds from the start of the perform, monotonic clock.
  double total_time = 0;
  double namelookup_time = 0;
  double connect_time = 0;
  double appconnect_time = 0;
  double pretransfer_time = 0;
  double starttransfer_time = 0;
  double redirect_time = 0;
  long header_size = 0;                  // response header bytes, as on the wire
  long request_size = 0;                 // request bytes sent, as on the wire
  double size_download = 0;              // body bytes delivered (decoded)
  double size_upload = 0;
  double speed_download = 0;
  double speed_upload = 0;
  double content_length_download = -1;
  double content_length_upload = -1;
  std::string content_type;              // empty: none received
  bool has_content_type = false;
  long redirect_count = 0;
  std::string redirect_url;              // empty: none
  bool has_redirect_url = false;
  long ssl_verify_result = 0;
  long filetime = -1;
  long num_connects = 0;
  long os_errno = 0;
  long httpauth_avail = 0;
  long proxyauth_avail = 0;
  long condition_unmet = 0;
  std::string primary_ip;
  long primary_port = 0;
  std::string local_ip;
  long local_port = 0;
  std::string ftp_entry_path;
  bool has_ftp_entry_path = false;
};

}  // namespace zarn
