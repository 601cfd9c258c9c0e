// The typed store behind zarn_easy_setopt. Every option of the public header
// has a field here; setopt validates and converts, protocol code only reads.
#pragma once

#include <zarn/zarn.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace zarn {

using OptText = std::optional<std::string>;
using TextList = std::vector<std::string>;

struct Options {
  // What to transfer.
  OptText url;
  long port = 0;
  long protocols = ZARNPROTO_ALL;
  long redir_protocols = ZARNPROTO_ALL & ~(ZARNPROTO_FILE | ZARNPROTO_SCP);

  // Callbacks and their user data. Null functions mean the library's defaults
  // (fwrite to the FILE* user data or standard output, fread from standard input).
  zarn_write_callback write_function = nullptr;
  void* write_data = nullptr;
  zarn_read_callback read_function = nullptr;
  void* read_data = nullptr;
  zarn_seek_callback seek_function = nullptr;
  void* seek_data = nullptr;
  zarn_write_callback header_function = nullptr;
  void* header_data = nullptr;
  zarn_debug_callback debug_function = nullptr;
  void* debug_data = nullptr;
  zarn_xferinfo_callback xferinfo_function = nullptr;
  void* xferinfo_data = nullptr;
  char* error_buffer = nullptr;           // ZARN_ERROR_SIZE bytes, caller-owned
  FILE* stderr_stream = nullptr;          // null: the process's standard error
  void* private_data = nullptr;
  // Attached by the API layer, which counts the handles of each share.
  ZARNSH* share = nullptr;

  // Behaviour.
  bool verbose = false;
  bool header = false;                    // headers into the body stream
  bool noprogress = true;
  bool nobody = false;
  bool failonerror = false;
  bool upload = false;
  bool post = false;
  bool httpget = false;
  bool dirlistonly = false;
  bool append = false;
  bool transfertext = false;
  bool crlf = false;
  bool filetime = false;
  bool followlocation = false;
  bool autoreferer = false;
  bool unrestricted_auth = false;
  long maxredirs = -1;                    // -1: unlimited
  long postredir = 0;                     // ZARN_REDIR_POST_* bits
  bool fresh_connect = false;
  bool forbid_reuse = false;
  bool connect_only = false;
  long maxconnects = 5;

  // Sizes, ranges and limits.
  zarn_off_t infilesize = -1;
  zarn_off_t resume_from = 0;
  zarn_off_t maxfilesize = 0;
  OptText range;
  long buffersize = 0;                    // 0: the library's default
  long timeout_ms = 0;
  long connecttimeout_ms = 0;
  long low_speed_limit = 0;
  long low_speed_time = 0;
  zarn_off_t max_send_speed = 0;
  zarn_off_t max_recv_speed = 0;
  long timecondition = ZARN_TIMECOND_NONE;
  long timevalue = 0;
  long expect_100_timeout_ms = 1000;

  // HTTP.
  OptText postfields;                     // binary safe; see postfieldsize
  zarn_off_t postfieldsize = -1;          // -1: strlen of postfields
  // ZARNOPT_POSTFIELDS keeps the caller's pointer so that a size given
  // afterwards can re-copy exactly that many (binary) bytes.
  const char* postfields_source = nullptr;
  zarn_httppost* httppost = nullptr;      // caller-owned form
  OptText referer;
  OptText useragent;
  OptText cookie;
  OptText customrequest;
  TextList httpheader;
  TextList proxyheader;
  long headeropt = ZARNHEADER_UNIFIED;
  long http_version = ZARN_HTTP_VERSION_NONE;
  OptText accept_encoding;                // "" offers every supported encoding
  bool transfer_encoding = false;
  bool http_content_decoding = true;
  bool http_transfer_decoding = true;
  bool ignore_content_length = false;

  // Credentials.
  OptText userpwd;
  OptText login_options;
  OptText xoauth2_bearer;
  unsigned long httpauth = ZARNAUTH_BASIC;
  long netrc = ZARN_NETRC_IGNORED;
  OptText netrc_file;

  // Cookies.
  OptText cookiefile;
  OptText cookiejar;
  OptText hsts_file;
  bool cookiesession = false;
  TextList cookielist;                    // ZARNOPT_COOKIELIST commands and lines, in order

  // Proxy.
  OptText proxy;
  long proxyport = 0;
  long proxytype = ZARNPROXY_HTTP;
  OptText proxyuserpwd;
  unsigned long proxyauth = ZARNAUTH_BASIC;
  bool httpproxytunnel = false;
  OptText noproxy;

  // Connection.
  OptText interface;
  long localport = 0;
  long localportrange = 1;
  bool tcp_nodelay = true;
  bool tcp_keepalive = false;
  long tcp_keepidle = 60;
  long tcp_keepintvl = 60;
  long ipresolve = ZARN_IPRESOLVE_WHATEVER;
  TextList resolve;
  OptText dns_servers;
  OptText dns_interface;
  OptText dns_local_ip4;
  OptText dns_local_ip6;
  long dns_cache_timeout = 60;

  // TLS.
  bool ssl_verifypeer = true;
  long ssl_verifyhost = 2;
  OptText cainfo;
  OptText capath;
  OptText crlfile;
  OptText sslcert;
  OptText sslcerttype;
  OptText sslkey;
  OptText sslkeytype;
  OptText keypasswd;
  OptText sslengine;
  bool sslengine_default = false;
  long sslversion = ZARN_SSLVERSION_DEFAULT;
  OptText ssl_cipher_list;
  bool ssl_sessionid_cache = true;
  long ssl_options = 0;
  bool ssl_enable_npn = true;
  bool ssl_enable_alpn = true;
  OptText random_file;
  OptText egdsocket;
  OptText tlsauth_username;
  OptText tlsauth_password;
  OptText tlsauth_type;
  long use_ssl = ZARNUSESSL_NONE;

  // FTP, SSH, mail, TFTP, TELNET: stored for the protocol engines that use them.
  OptText ftpport;
  bool ftp_use_epsv = true;
  bool ftp_use_eprt = true;
  bool ftp_use_pret = false;
  bool ftp_create_missing_dirs = false;
  bool ftp_skip_pasv_ip = false;
  long ftp_filemethod = ZARNFTPMETHOD_DEFAULT;
  long ftp_ssl_ccc = ZARNFTPSSL_CCC_NONE;
  OptText ftp_account;
  OptText ftp_alternative_to_user;
  TextList quote;
  TextList postquote;
  TextList prequote;
  OptText krblevel;
  long ssh_auth_types = -1;
  OptText ssh_public_keyfile;
  OptText ssh_private_keyfile;
  OptText ssh_host_public_key_md5;
  OptText ssh_knownhosts;
  OptText mail_from;
  TextList mail_rcpt;
  OptText mail_auth;
  bool sasl_ir = false;
  long tftp_blksize = 512;
  TextList telnetoptions;
  long gssapi_delegation = ZARNGSSAPI_DELEGATION_NONE;
};

// Stores one option; `args` holds exactly one value of the option's kind.
ZARNcode set_option(Options& options, ZARNoption option, va_list args);

}  // namespace zarn
