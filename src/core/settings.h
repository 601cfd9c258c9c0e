// Settings records: GlobalSettings for the whole process, one TransferSettings
// per --next segment, and the URL entries (Getout) of each segment.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "codegen/option_shadow.h"
#include "libzarn/zarn_api.h"

namespace zarntool {

struct TransferSettings;

// A body part whose source can stall (a pipe, a FIFO, standard input, a
// device): it is read once every option of its operation is known, so that
// operation's -m bounds the read wherever -m stands. Its bytes go into
// `data` at `insert_at`; `part_start` is where the whole part (with a
// --data-urlencode name) begins, the name going too when nothing was read.
struct PendingDataFile {
  std::string name;         // the file, "-" for standard input
  bool text = false;        // -d/--data-ascii: line ends dropped
  bool urlencode = false;   // --data-urlencode name@file
  size_t part_start = 0;
  size_t insert_at = 0;
};

// Transfers of one operation running at once with -Z.
inline constexpr long kDefaultParallel = 50;
inline constexpr long kMaxParallel = 300;

struct GlobalSettings {
  ZARN* handle = nullptr;
  OptionShadow option_shadow;  // what `handle`'s options hold, see tool_setopt
  int show_error = -1;        // -1: not chosen, counts as showing errors
  int mute = 0;
  int no_progress = 0;
  int body_to_terminal = 0;
  FILE* errors = nullptr;
  int errors_opened = 0;
  std::string errors_name;    // the --stderr file, for messages about it
  OptString trace_file;
  FILE* trace_stream = nullptr;
  int trace_opened = 0;
  bool trace_failed = false;  // the trace file could not be opened or written: no more tracing
  int trace_type = 0;         // 0 none, 1 hex, 2 ascii, 3 plain verbose
  int trace_time = 0;
  int progress_mode = 0;      // 0 meter, 1 bar
  OptString libzarn;
  // Set while an insecure (-k) transfer has turned the host-name check off,
  // so the next verified transfer turns it back on.
  int hostcheck_disabled = 0;
  int config_depth = 0;       // configuration files being read, one inside another
  long urls_started = 0;      // URLs handed to the transfer loop so far (%{urlnum})
  // Set by the first output that failed (trace, header dump, write-out,
  // --libzarn, cookie jar, error stream): the exit status when the
  // transfers themselves succeeded.
  int output_failure = 0;
  // Standard input's file status flags before -T . made it non-blocking:
  // the descriptor is shared with the caller's shell, so they are put back.
  int stdin_flags = -1;

  // The chain of records; `chain` owns the first, each record owns its next.
  std::unique_ptr<TransferSettings> chain;
  TransferSettings* first = nullptr;
  TransferSettings* current = nullptr;
  TransferSettings* last = nullptr;
};

// Entry flag bits.
enum : int {
  ENTRY_HAS_OUTFILE = 1,
  ENTRY_HAS_URL = 2,
  ENTRY_USE_REMOTE_NAME = 4,
  ENTRY_HAS_UPLOAD = 8,
  ENTRY_NO_UPLOAD = 16,
};

struct Getout {
  std::unique_ptr<Getout> next;
  OptString url;
  OptString outfile;
  OptString infile;
  int flags = 0;
};

// Where a cursor walk that starts over may skip ahead to (see settings.cpp).
struct PlacementResume {
  Getout* entry = nullptr;
  int flag = 0;
};

struct TransferSettings {
  ZARN* handle = nullptr;
  int remote_time = 0;
  OptString random_file;
  OptString egd_file;
  OptString user_agent;
  OptString cookie;
  OptString cookie_jar;
  OptString cookie_file;
  int junk_session_cookies = 0;
  int compressed = 0;
  int tr_encoding = 0;
  long auth_type = 0;
  int continue_at_given = 0;
  int continue_at_current = 0;
  int disable_epsv = 0;
  int disable_eprt = 0;
  int ftp_pret = 0;
  long proto = -1;
  int proto_given = 0;
  long proto_redir = -1041;
  int proto_redir_given = 0;
  zarn_off_t continue_at = 0;
  std::optional<std::string> data;   // binary safe; data_size is its length
  zarn_off_t data_size = -1;
  std::vector<PendingDataFile> pending_data;  // read by read_pending_data
  OptString referer;
  double max_time = 0;
  double connect_timeout = 0;
  long max_redirs = 50;
  zarn_off_t max_filesize = 0;
  OptString dump_header;
  OptString ftp_port;
  OptString interface;
  int local_port = 0;
  int local_port_range = 0;
  OptString range;
  long speed_limit = 0;
  long speed_time = 0;
  OptString dns_servers;
  OptString dns_interface;
  OptString dns_ipv4_addr;
  OptString dns_ipv6_addr;
  OptString user;
  OptString login_options;
  OptString tlsuser;
  OptString tlspassword;
  OptString tlsauthtype;
  OptString proxy_user;
  OptString proxy;
  int proxy_type = 0;
  OptString noproxy;
  OptString mail_from;
  SList mail_rcpt;
  OptString mail_auth;
  int sasl_ir = 0;
  int proxytunnel = 0;
  int append = 0;
  int use_ascii = 0;
  int auto_referer = 0;
  int fail = 0;
  int fail_with_body = 0;    // 22 for 400 and above, but the body is kept
  int json = 0;              // --json given: JSON content type and accept headers
  int include = 0;
  int head = 0;
  int list_only = 0;
  int location = 0;
  int location_trusted = 0;
  int netrc_optional = 0;
  int netrc = 0;
  OptString netrc_file;
  std::unique_ptr<Getout> url_entries;
  Getout* url_entries_last = nullptr;
  Getout* url_cursor = nullptr;
  Getout* output_cursor = nullptr;
  PlacementResume url_resume;
  PlacementResume output_resume;
  OptString ciphers;
  OptString cert;
  OptString cert_type;
  OptString cacert;
  OptString capath;
  OptString crlfile;
  OptString key;
  OptString key_type;
  OptString pass;
  OptString pubkey;
  OptString hostpubmd5;
  OptString engine;
  int crlf = 0;
  OptString request;
  OptString krb;
  long http_version = 0;
  int no_buffer = 0;
  int read_busy = 0;
  int globoff = 0;
  int get = 0;
  int insecure = 0;
  int create_dirs = 0;
  int ftp_create_dirs = 0;
  int ftp_skip_pasv_ip = 0;
  int proxy_negotiate = 0;
  int proxy_ntlm = 0;
  int proxy_digest = 0;
  int proxy_basic = 0;
  int proxy_anyauth = 0;
  OptString write_out;
  SList quote;
  SList post_quote;
  SList pre_quote;
  long ssl_version = 0;
  long ip_version = 0;
  int time_cond = 0;
  long time_value = 0;
  SList header;
  SList proxy_header;
  Form form;                 // form.first is `form`, form.last is `form_last`
  SList telnet_options;
  SList resolve;
  int request_kind = 0;      // HttpReq values of the argument loop
  zarn_off_t limit_rate_send = 0;
  zarn_off_t limit_rate_recv = 0;
  int ssl = 0;
  int ssl_reqd = 0;
  int ftp_ssl_control = 0;
  int ftp_ssl_ccc = 0;
  int ftp_ssl_ccc_mode = 0;
  OptString socks_proxy;
  int socks_version = 0;
  int tcp_nodelay = 0;
  long retry = 0;
  long retry_delay = 0;
  long retry_max_time = 0;
  int retry_connrefused = 0;
  int retry_all_errors = 0;
  int parallel = 0;          // -Z: the operation's URLs run at once, parallel_max at a time
  long parallel_max = kDefaultParallel;
  OptString hsts_file;
  OptString ftp_account;
  OptString ftp_alternative_to_user;
  int ftp_method = 0;
  long tftp_blksize = 0;
  int ignore_content_length = 0;
  int no_sessionid = 0;
  int raw = 0;
  int post301 = 0;
  int post302 = 0;
  int post303 = 0;
  int no_keepalive = 0;
  long keepalive_time = 0;
  int remote_header_name = 0;
  int remote_name_all = 0;
  int xattr = 0;
  long delegation = 0;
  int ssl_allow_beast = 0;
  OptString oauth2_bearer;
  int no_npn = 0;
  int no_alpn = 0;
  GlobalSettings* global = nullptr;
  TransferSettings* prev = nullptr;
  std::unique_ptr<TransferSettings> next;
};

// Resets every field to its default (handle, global and links excluded).
void config_init(TransferSettings& settings);
// Releases the chain ending at `last`, back to the first record.
void config_free(GlobalSettings& global);
// Appends a new URL entry carrying the record's remote_name_all bits.
Getout* new_getout(TransferSettings& settings);
// Opens the record that follows `global.last` (for --next).
TransferSettings* config_append(GlobalSettings& global);

// Entry placement rules of the argument loop.
Getout* place_url(TransferSettings& settings, const std::string& url);
Getout* place_outfile(TransferSettings& settings, const OptString& outfile, bool remote_name);
Getout* place_upload(TransferSettings& settings, const std::string& infile);

}  // namespace zarntool
