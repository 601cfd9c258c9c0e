/*
 * Puts the settings of one transfer onto the library handle, group by group in a fixed order, and
 * stops at the first option that fails. Values come from the segment's TransferSettings, from
 * run-wide GlobalSettings and from the URL's own UrlTransfer, whose members also serve as callback
 * data. Options pass through OptionWriter, which skips a call when the option shadow shows the
 * value is already held and otherwise goes to the tool_setopt functions that set, remember and
 * record. The library keeps addresses inside the transfer and the settings, so both must stay in
 * place until the transfer has ended. A SET under a condition leaves the option as the handle has
 * it when the condition is false.
 */
#include "core/apply_settings.h"

#include "cmdline/config_file.h"
#include "cmdline/parsers.h"
#include "codegen/setopt.h"
#include "help/help.h"
#include "transfer/trace.h"
#include "util/messages.h"
#include "util/utils.h"

namespace zarntool {

namespace {

// Protocol bits as in the setopt_nv_ZARNPROTO table: 0x1 is HTTP, and 0x10 | 0x20 = 0x30 matches a
// library with either SCP or SFTP.
constexpr int64_t kProtoHttp = 0x1;
constexpr int64_t kProtoScpSftp = 0x10 | 0x20;
constexpr int kFeatureSsl = 0x4;
constexpr int kFeatureTlsSrp = 0x4000;

// Folds any nonzero value to 1, so a setting of 2 and a later one of 1 give the shadow the same
// bits and the second call is skipped.
long flag01(long value) { return value ? 1 : 0; }

// Without library information a feature counts as absent, so the options that depend on it are
// left alone.
bool library_has(int feature) { return zarninfo && (zarninfo->features & feature); }

// Each helper sets one option through the recording layer and passes its
// option name on as text, so the generated program names it too.
class OptionWriter {
 public:
  // The handle and the shadow are looked up once, here. Replacing the handle or switching
  // recording on or off while a writer exists would leave it with stale pointers. The shadow is
  // null while recording, which sends each call on to the recorder.
  OptionWriter(GlobalSettings& global)
      : global_(global), handle_(global.handle), shadow_(setopt_shadow(&global)) {}

  // A value the option already holds is not set again (see OptionShadow);
  // the check is here, inline, because nearly every option of every URL
  // after the first takes that path.
  int number(const char* name, ZARNoption option, long value) {
    // The cast must be the one set_number uses when it remembers the value, or the bits would
    // never match; -1 becomes all ones in both places. Returning 0 looks the same to the caller as
    // a call that succeeded.
    if (shadow_ && shadow_->holds(option, static_cast<uint64_t>(value))) return 0;
    return tool_setopt_long(handle_, &global_, name, option, value);
  }
  // Compared by contents, so a different string object with the same characters is skipped. Null
  // matches only a remembered null, not an empty text. POSTFIELDS is never remembered and
  // therefore always gets through.
  int text(const char* name, ZARNoption option, const char* value) {
    if (shadow_ && shadow_->holds_object(option, value)) return 0;
    return tool_setopt_object(handle_, 1, &global_, name, option, value);
  }
  // Whether the value is compared as an address or as text depends on the option number, not on
  // this helper. The 0 passed on as is_text matters only to the recorder, which then writes a
  // remark instead of a string.
  int object(const char* name, ZARNoption option, const void* value) {
    if (shadow_ && shadow_->holds_object(option, value)) return 0;
    return tool_setopt_object(handle_, 0, &global_, name, option, value);
  }
  template <typename Function>
  int function(const char* name, ZARNoption option, Function value) {
    // One common function type lets callbacks of different signatures share a single setter and be
    // compared by address.
    auto any = reinterpret_cast<void (*)(void)>(value);
    if (shadow_ && shadow_->holds(option, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(any))))
      return 0;
    return tool_setopt_function(handle_, &global_, name, option, any);
  }
  int offset(const char* name, ZARNoption option, zarn_off_t value) {
    if (shadow_ && shadow_->holds(option, static_cast<uint64_t>(value))) return 0;
    return tool_setopt_offset(handle_, &global_, name, option, value);
  }
  // This helper, flags and bitmask have no inline check; the shadow is consulted one level down,
  // in set_number, so a held value still causes no library call.
  int enumerated(const char* name, ZARNoption option, const NameValuePair* table, long value) {
    return tool_setopt_enum(handle_, &global_, name, option, table, value);
  }
  int flags(const char* name, ZARNoption option, const NameValuePair* table, long value) {
    return tool_setopt_flags(handle_, &global_, name, option, table, value);
  }
  int bitmask(const char* name, ZARNoption option, const NameValuePair* table, unsigned long value) {
    return tool_setopt_bitmask(handle_, &global_, name, option, table, value);
  }
  // Lists and forms bypass the shadow and are set each time: an unchanged head pointer says
  // nothing about whether the nodes behind it are the same.
  int list(const char* name, ZARNoption option, const SList& value) {
    return tool_setopt_slist(handle_, &global_, name, option, value.get());
  }
  int form(const char* name, ZARNoption option, zarn_httppost* value) {
    return tool_setopt_httppost(handle_, &global_, name, option, value);
  }

 private:
  GlobalSettings& global_;
  ZARN* handle_;
  // Read-only here; the tool_setopt functions update the record after the library has answered.
  const OptionShadow* shadow_;
};

// Expects a local named `writer` and an enclosing function that returns int, because a nonzero
// result returns from that function at once. SET(number, ZARNOPT_NOBODY, 1) becomes
// writer.number("ZARNOPT_NOBODY", ZARNOPT_NOBODY, 1). The do/while makes it a single statement, so
// it can stand under an if without braces.
#define SET(kind, opt, ...)                                       \
  do {                                                            \
    int setopt_rc = writer.kind(#opt, opt, __VA_ARGS__);          \
    if (setopt_rc != 0) return setopt_rc;                         \
  } while (0)

// The first match wins, so the any-method choice beats a specific one. -17 is ZARNAUTH_ANY in the
// name table; the final 1 is ZARNAUTH_BASIC, which the caller's condition leaves as the one
// remaining choice.
long proxy_auth_value(const TransferSettings& s) {
  if (s.proxy_anyauth) return -17;
  if (s.proxy_negotiate) return 4;
  if (s.proxy_ntlm) return 8;
  if (s.proxy_digest) return 2;
  return 1;
}

// Optional use (1) beats required use (2), even when a file is named. Naming a file without the
// optional flag implies required.
long netrc_value(const TransferSettings& s) {
  if (s.netrc_optional) return 1;
  if (s.netrc || s.netrc_file) return 2;
  return 0;
}

// The caller asks only when one of the three settings is on, so reaching the last line means
// ftp_ssl_control alone. Requiring SSL (3) takes precedence over trying it (1).
long use_ssl_value(const TransferSettings& s) {
  if (s.ssl_reqd) return 3;
  if (s.ssl) return 1;
  return 2;
}

long ip_resolve_value(const TransferSettings& s) {
  if (s.ip_version == 4) return 1;
  if (s.ip_version == 6) return 2;
  return 0;
}

// The lengths 7 and 8 limit the comparison to the prefix. A URL written without a scheme does not
// match.
bool starts_with_http(const std::string& url) {
  return Zarn_raw_nequal(url.c_str(), "http://", 7) || Zarn_raw_nequal(url.c_str(), "https://", 8);
}

// Rows 1-35: callbacks, URL, output shape, proxy, login and limits.
int apply_basics(OptionWriter& writer, GlobalSettings& global, TransferSettings& s,
                 UrlTransfer& t) {
  if (s.tcp_nodelay) SET(number, ZARNOPT_TCP_NODELAY, 1);
  SET(object, ZARNOPT_WRITEDATA, &t.body);
  SET(function, ZARNOPT_WRITEFUNCTION, tool_write_cb);
  // The read and seek callbacks receive &t.input alone, so the settings have to be reachable
  // through it.
  t.input.settings = &s;
  SET(object, ZARNOPT_READDATA, &t.input);
  SET(function, ZARNOPT_READFUNCTION, tool_read_cb);
  SET(object, ZARNOPT_SEEKDATA, &t.input);
  SET(function, ZARNOPT_SEEKFUNCTION, tool_seek_cb);
  // Ties the buffer to the receive limit: at 5000 bytes per second the library is asked for a
  // 5000-byte buffer, about one second of data. A limit of 0 leaves the size alone.
  if (s.limit_rate_recv) SET(number, ZARNOPT_BUFFERSIZE, static_cast<long>(s.limit_rate_recv));
  // Zero is a real size and is passed on; just -1 is held back.
  if (t.upload_size != -1) SET(offset, ZARNOPT_INFILESIZE_LARGE, t.upload_size);
  SET(text, ZARNOPT_URL, t.url.c_str());
  SET(number, ZARNOPT_NOPROGRESS, flag01(global.no_progress));
  // A head request has no body to show, so the headers are output whatever `include` says.
  if (s.head) {
    SET(number, ZARNOPT_NOBODY, 1);
    SET(number, ZARNOPT_HEADER, 1);
  } else {
    SET(number, ZARNOPT_HEADER, flag01(s.include));
  }
  SET(text, ZARNOPT_XOAUTH2_BEARER, opt_cstr(s.oauth2_bearer));
  SET(text, ZARNOPT_PROXY, opt_cstr(s.proxy));
  SET(text, ZARNOPT_PROXYUSERPWD, opt_cstr(s.proxy_user));
  SET(number, ZARNOPT_HTTPPROXYTUNNEL, flag01(s.proxytunnel));
  if (s.proxy) SET(enumerated, ZARNOPT_PROXYTYPE, setopt_nv_ZARNPROXY, s.proxy_type);
  // Must follow the ordinary proxy options, because it overwrites both the address and the type.
  // With both kinds given, the SOCKS proxy wins.
  if (s.socks_proxy) {
    SET(text, ZARNOPT_PROXY, s.socks_proxy->c_str());
    SET(enumerated, ZARNOPT_PROXYTYPE, setopt_nv_ZARNPROXY, s.socks_version);
  }
  if (s.proxy_anyauth || s.proxy_negotiate || s.proxy_ntlm || s.proxy_digest || s.proxy_basic)
    SET(bitmask, ZARNOPT_PROXYAUTH, setopt_nv_ZARNAUTH,
        static_cast<unsigned long>(proxy_auth_value(s)));
  // Goes through the object helper, so a recording notes it as a remark; the shadow still compares
  // it by its characters.
  SET(object, ZARNOPT_NOPROXY, opt_cstr(s.noproxy));
  // --fail-with-body keeps the body, so the library must not stop at the error.
  SET(number, ZARNOPT_FAILONERROR, flag01(s.fail && !s.fail_with_body));
  SET(number, ZARNOPT_UPLOAD, t.upload_file ? 1L : 0L);
  SET(number, ZARNOPT_DIRLISTONLY, flag01(s.list_only));
  SET(number, ZARNOPT_APPEND, flag01(s.append));
  SET(enumerated, ZARNOPT_NETRC, setopt_nv_ZARN_NETRC, netrc_value(s));
  if (s.netrc_file) SET(object, ZARNOPT_NETRC_FILE, s.netrc_file->c_str());
  SET(number, ZARNOPT_TRANSFERTEXT, flag01(s.use_ascii));
  if (s.login_options) SET(text, ZARNOPT_LOGIN_OPTIONS, s.login_options->c_str());
  SET(text, ZARNOPT_USERPWD, opt_cstr(s.user));
  SET(text, ZARNOPT_RANGE, opt_cstr(s.range));
  SET(object, ZARNOPT_ERRORBUFFER, t.error_buffer);
  SET(number, ZARNOPT_TIMEOUT_MS, seconds_to_ms(s.max_time));
  return 0;
}

// Rows 36-52: only when the library speaks HTTP.
int apply_http(OptionWriter& writer, TransferSettings& s) {
  // Returns success, not an error, so that the later groups still run for a library without HTTP.
  if (!(built_in_protos & kProtoHttp)) return 0;
  SET(number, ZARNOPT_FOLLOWLOCATION, flag01(s.location));
  SET(number, ZARNOPT_UNRESTRICTED_AUTH, flag01(s.location_trusted));
  // The size travels separately because the pointer alone cannot show where data containing zero
  // bytes ends. Neither option is remembered by the shadow, so both are set again for each URL.
  if (s.request_kind == 4) {
    SET(text, ZARNOPT_POSTFIELDS, s.data ? s.data->c_str() : nullptr);
    SET(offset, ZARNOPT_POSTFIELDSIZE_LARGE, s.data_size);
  }
  if (s.request_kind == 3) SET(form, ZARNOPT_HTTPPOST, s.form.first);
  SET(text, ZARNOPT_REFERER, opt_cstr(s.referer));
  SET(number, ZARNOPT_AUTOREFERER, flag01(s.auto_referer));
  SET(text, ZARNOPT_USERAGENT, opt_cstr(s.user_agent));
  SET(list, ZARNOPT_HTTPHEADER, s.header);
  if (s.proxy_header) {
    SET(list, ZARNOPT_PROXYHEADER, s.proxy_header);
    SET(number, ZARNOPT_HEADEROPT, 1);
  }
  SET(number, ZARNOPT_MAXREDIRS, s.max_redirs);
  if (s.http_version)
    SET(enumerated, ZARNOPT_HTTP_VERSION, setopt_nv_ZARN_HTTP_VERSION, s.http_version);
  // The recorder splits the mask into names: 3 is written as ZARNAUTH_BASIC | ZARNAUTH_DIGEST over
  // two lines.
  if (s.auth_type)
    SET(bitmask, ZARNOPT_HTTPAUTH, setopt_nv_ZARNAUTH, static_cast<unsigned long>(s.auth_type));
  // One bit for each redirect status after which POST is kept: post301 and post303 together give 1
  // | 4 = 5.
  SET(number, ZARNOPT_POSTREDIR, (s.post301 ? 1L : 0L) | (s.post302 ? 2L : 0L) | (s.post303 ? 4L : 0L));
  if (s.compressed) SET(text, ZARNOPT_ACCEPT_ENCODING, "");
  if (s.tr_encoding) SET(number, ZARNOPT_TRANSFER_ENCODING, 1);
  return 0;
}

// Calls the writer directly because SET would return on any nonzero code, while
// ZARNE_UNKNOWN_OPTION is accepted here as a library that lacks the option. The path is a local
// string, which works because the library copies text options. No home directory ends the whole
// setup with ZARNE_OUT_OF_MEMORY.
int apply_known_hosts(OptionWriter& writer) {
  std::optional<std::string> home = homedir();
  if (!home) return ZARNE_OUT_OF_MEMORY;
  std::string path = *home + "/.ssh/known_hosts";
  int rc = writer.text("ZARNOPT_SSH_KNOWNHOSTS", ZARNOPT_SSH_KNOWNHOSTS, path.c_str());
  return rc == ZARNE_UNKNOWN_OPTION ? 0 : rc;
}

// Rows 53-73: FTP port, speed limits, resume, certificates and keys.
int apply_security(OptionWriter& writer, GlobalSettings& global, TransferSettings& s) {
  SET(text, ZARNOPT_FTPPORT, opt_cstr(s.ftp_port));
  SET(number, ZARNOPT_LOW_SPEED_LIMIT, s.speed_limit);
  SET(number, ZARNOPT_LOW_SPEED_TIME, s.speed_time);
  SET(offset, ZARNOPT_MAX_SEND_SPEED_LARGE, s.limit_rate_send);
  SET(offset, ZARNOPT_MAX_RECV_SPEED_LARGE, s.limit_rate_recv);
  // Sets 0 explicitly when no resume point was given, so an offset from an earlier transfer does
  // not linger on the handle.
  SET(offset, ZARNOPT_RESUME_FROM_LARGE, s.continue_at_given ? s.continue_at : 0);
  SET(text, ZARNOPT_SSLCERT, opt_cstr(s.cert));
  SET(text, ZARNOPT_SSLCERTTYPE, opt_cstr(s.cert_type));
  SET(text, ZARNOPT_SSLKEY, opt_cstr(s.key));
  SET(text, ZARNOPT_SSLKEYTYPE, opt_cstr(s.key_type));
  SET(text, ZARNOPT_KEYPASSWD, opt_cstr(s.pass));
  bool has_ssh = (built_in_protos & kProtoScpSftp) != 0;
  if (has_ssh) {
    // The same key setting serves both TLS above and SSH here.
    SET(text, ZARNOPT_SSH_PRIVATE_KEYFILE, opt_cstr(s.key));
    SET(text, ZARNOPT_SSH_PUBLIC_KEYFILE, opt_cstr(s.pubkey));
    SET(text, ZARNOPT_SSH_HOST_PUBLIC_KEY_MD5, opt_cstr(s.hostpubmd5));
  }
  if (s.cacert) SET(text, ZARNOPT_CAINFO, s.cacert->c_str());
  if (s.capath) SET(text, ZARNOPT_CAPATH, s.capath->c_str());
  if (s.crlfile) SET(text, ZARNOPT_CRLFILE, s.crlfile->c_str());
  if (library_has(kFeatureSsl)) {
    if (s.insecure) {
      SET(number, ZARNOPT_SSL_VERIFYPEER, 0);
      SET(number, ZARNOPT_SSL_VERIFYHOST, 0);
      // Reached only once both options were set, since SET returns early on failure. Kept in the
      // global settings so that a later segment can see it.
      global.hostcheck_disabled = 1;
    } else {
      SET(number, ZARNOPT_SSL_VERIFYPEER, 1);
      // A -k of an earlier segment must not leave the host-name check off.
      if (global.hostcheck_disabled) {
        SET(number, ZARNOPT_SSL_VERIFYHOST, 1);
        global.hostcheck_disabled = 0;
      }
    }
  }
  // With `insecure` the known-hosts option is not touched, and no home directory is needed.
  if (has_ssh && !s.insecure) {
    int rc = apply_known_hosts(writer);
    if (rc != 0) return rc;
  }
  return 0;
}

// Rows 74-89: file time, quote lists, cookies, versions, conditions.
int apply_request_details(OptionWriter& writer, GlobalSettings& global, TransferSettings& s) {
  if (s.head || s.remote_time) SET(number, ZARNOPT_FILETIME, 1);
  SET(number, ZARNOPT_CRLF, flag01(s.crlf));
  SET(list, ZARNOPT_QUOTE, s.quote);
  SET(list, ZARNOPT_POSTQUOTE, s.post_quote);
  SET(list, ZARNOPT_PREQUOTE, s.pre_quote);
  SET(text, ZARNOPT_COOKIE, opt_cstr(s.cookie));
  if (s.cookie_file) SET(text, ZARNOPT_COOKIEFILE, s.cookie_file->c_str());
  if (s.cookie_jar) SET(text, ZARNOPT_COOKIEJAR, s.cookie_jar->c_str());
  if (s.hsts_file) SET(text, ZARNOPT_HSTS, s.hsts_file->c_str());
  SET(number, ZARNOPT_COOKIESESSION, flag01(s.junk_session_cookies));
  SET(enumerated, ZARNOPT_SSLVERSION, setopt_nv_ZARN_SSLVERSION, s.ssl_version);
  SET(enumerated, ZARNOPT_TIMECONDITION, setopt_nv_ZARN_TIMECOND, s.time_cond);
  SET(number, ZARNOPT_TIMEVALUE, s.time_value);
  SET(text, ZARNOPT_CUSTOMREQUEST, opt_cstr(s.request));
  // The shadow compares this option by stream address, so switching to another stream causes a new
  // call.
  SET(object, ZARNOPT_STDERR, global.errors);
  SET(text, ZARNOPT_INTERFACE, opt_cstr(s.interface));
  SET(text, ZARNOPT_KRBLEVEL, opt_cstr(s.krb));
  return 0;
}

// Rows 90-105: progress bar, name resolution, timeouts, tracing.
int apply_progress_and_trace(OptionWriter& writer, GlobalSettings& global, TransferSettings& s,
                             UrlTransfer& t) {
  // Runs for each transfer, shown or not, and before the address of the progress state is handed
  // to the library.
  progressbarinit(t.progress, s);
  if (global.progress_mode == 1 && !global.no_progress && !global.mute) {
    SET(function, ZARNOPT_XFERINFOFUNCTION, tool_progress_cb);
    SET(object, ZARNOPT_XFERINFODATA, &t.progress);
  }
  if (s.dns_servers) SET(text, ZARNOPT_DNS_SERVERS, s.dns_servers->c_str());
  if (s.dns_interface) SET(text, ZARNOPT_DNS_INTERFACE, s.dns_interface->c_str());
  if (s.dns_ipv4_addr) SET(text, ZARNOPT_DNS_LOCAL_IP4, s.dns_ipv4_addr->c_str());
  if (s.dns_ipv6_addr) SET(text, ZARNOPT_DNS_LOCAL_IP6, s.dns_ipv6_addr->c_str());
  SET(list, ZARNOPT_TELNETOPTIONS, s.telnet_options);
  SET(text, ZARNOPT_RANDOM_FILE, opt_cstr(s.random_file));
  SET(text, ZARNOPT_EGDSOCKET, opt_cstr(s.egd_file));
  SET(number, ZARNOPT_CONNECTTIMEOUT_MS, seconds_to_ms(s.connect_timeout));
  if (s.ciphers) SET(text, ZARNOPT_SSL_CIPHER_LIST, s.ciphers->c_str());
  if (s.disable_epsv) SET(number, ZARNOPT_FTP_USE_EPSV, 0);
  if (s.disable_eprt) SET(number, ZARNOPT_FTP_USE_EPRT, 0);
  if (global.trace_type) {
    SET(function, ZARNOPT_DEBUGFUNCTION, tool_debug_cb);
    // The debug callback gets the settings themselves, not a copy.
    SET(object, ZARNOPT_DEBUGDATA, &s);
    SET(number, ZARNOPT_VERBOSE, 1);
  }
  return 0;
}

// Rows 106-132: engines, FTP details, ports, keep-alive, mail, protocols.
int apply_connection(OptionWriter& writer, TransferSettings& s) {
  if (s.engine) {
    // The second option carries no name, so the engine has to be chosen first.
    SET(text, ZARNOPT_SSLENGINE, s.engine->c_str());
    SET(number, ZARNOPT_SSLENGINE_DEFAULT, 1);
  }
  SET(number, ZARNOPT_FTP_CREATE_MISSING_DIRS, flag01(s.ftp_create_dirs));
  if (s.max_filesize) SET(offset, ZARNOPT_MAXFILESIZE_LARGE, s.max_filesize);
  SET(number, ZARNOPT_IPRESOLVE, ip_resolve_value(s));
  if (s.ssl_reqd || s.ssl || s.ftp_ssl_control)
    SET(enumerated, ZARNOPT_USE_SSL, setopt_nv_ZARNUSESSL, use_ssl_value(s));
  if (s.ftp_ssl_ccc) SET(enumerated, ZARNOPT_FTP_SSL_CCC, setopt_nv_ZARNFTPSSL_CCC, s.ftp_ssl_ccc_mode);
  SET(text, ZARNOPT_FTP_ACCOUNT, opt_cstr(s.ftp_account));
  SET(number, ZARNOPT_IGNORE_CONTENT_LENGTH, flag01(s.ignore_content_length));
  SET(number, ZARNOPT_FTP_SKIP_PASV_IP, flag01(s.ftp_skip_pasv_ip));
  SET(number, ZARNOPT_FTP_FILEMETHOD, s.ftp_method);
  if (s.local_port) {
    SET(number, ZARNOPT_LOCALPORT, s.local_port);
    SET(number, ZARNOPT_LOCALPORTRANGE, s.local_port_range);
  }
  SET(text, ZARNOPT_FTP_ALTERNATIVE_TO_USER, opt_cstr(s.ftp_alternative_to_user));
  if (s.no_sessionid) SET(number, ZARNOPT_SSL_SESSIONID_CACHE, 0);
  if (s.raw) {
    SET(number, ZARNOPT_HTTP_CONTENT_DECODING, 0);
    SET(number, ZARNOPT_HTTP_TRANSFER_DECODING, 0);
  }
  if (s.no_keepalive) {
    SET(number, ZARNOPT_TCP_KEEPALIVE, 0);
  } else {
    SET(number, ZARNOPT_TCP_KEEPALIVE, 1);
    if (s.keepalive_time) {
      warnf(s, "Keep-alive functionality somewhat crippled due to missing support in your "
               "operating system!\n");
      // One setting drives both values: 60 means the first probe after 60 idle seconds and further
      // probes 60 seconds apart.
      SET(number, ZARNOPT_TCP_KEEPIDLE, s.keepalive_time);
      SET(number, ZARNOPT_TCP_KEEPINTVL, s.keepalive_time);
    }
  }
  if (s.tftp_blksize) SET(number, ZARNOPT_TFTP_BLKSIZE, s.tftp_blksize);
  if (s.mail_from) SET(text, ZARNOPT_MAIL_FROM, s.mail_from->c_str());
  if (s.mail_rcpt) SET(list, ZARNOPT_MAIL_RCPT, s.mail_rcpt);
  if (s.ftp_pret) SET(number, ZARNOPT_FTP_USE_PRET, 1);
  // A separate flag tells whether a set was given, so the mask itself needs no reserved value. In
  // a recording 3 becomes ZARNPROTO_HTTP | ZARNPROTO_HTTPS, and -1 becomes ZARNPROTO_ALL.
  if (s.proto_given) SET(flags, ZARNOPT_PROTOCOLS, setopt_nv_ZARNPROTO, s.proto);
  if (s.proto_redir_given) SET(flags, ZARNOPT_REDIR_PROTOCOLS, setopt_nv_ZARNPROTO, s.proto_redir);
  return 0;
}

// Rows 133-144: header callback, resolve overrides, TLS-SRP, the rest.
int apply_trailer(OptionWriter& writer, TransferSettings& s, UrlTransfer& t) {
  // The header callback sees nothing but this struct, so its fields are filled in before its
  // address is passed on.
  t.header_data.body = &t.body;
  t.header_data.header_dump = t.header_dump;
  // A plain substring search: a format with "%header{etag}" turns this on, one with just
  // "%{http_code}" does not.
  t.header_data.keep_headers = s.write_out && s.write_out->find("header{") != std::string::npos;
  // All three must hold: the option is on, this entry takes its name from the remote side, and the
  // URL is HTTP or HTTPS.
  t.header_data.take_name_from_header =
      s.remote_header_name && (t.entry_flags & ENTRY_USE_REMOTE_NAME) && starts_with_http(t.url);
  SET(function, ZARNOPT_HEADERFUNCTION, tool_header_cb);
  SET(object, ZARNOPT_HEADERDATA, &t.header_data);
  if (s.resolve) SET(list, ZARNOPT_RESOLVE, s.resolve);
  if (library_has(kFeatureTlsSrp)) {
    SET(text, ZARNOPT_TLSAUTH_USERNAME, opt_cstr(s.tlsuser));
    SET(text, ZARNOPT_TLSAUTH_PASSWORD, opt_cstr(s.tlspassword));
    if (s.tlsauthtype) SET(text, ZARNOPT_TLSAUTH_TYPE, s.tlsauthtype->c_str());
  }
  if (s.delegation) SET(number, ZARNOPT_GSSAPI_DELEGATION, s.delegation);
  if (s.ssl_allow_beast) SET(number, ZARNOPT_SSL_OPTIONS, 1);
  if (s.mail_auth) SET(text, ZARNOPT_MAIL_AUTH, s.mail_auth->c_str());
  if (s.sasl_ir) SET(number, ZARNOPT_SASL_IR, 1);
  // Both extensions count as on by default in setopt_nv_nonzero_defaults, so only switching them
  // off needs a call, and the 0 is written to a recording because it differs from that default.
  if (s.no_npn) SET(number, ZARNOPT_SSL_ENABLE_NPN, 0);
  if (s.no_alpn) SET(number, ZARNOPT_SSL_ENABLE_ALPN, 0);
  return 0;
}

#undef SET

}  // namespace

// Returns 0, or the first nonzero code from the library or the recorder. Options set before a
// failure stay on the handle; nothing is rolled back.
int apply_settings(GlobalSettings& global, TransferSettings& settings, UrlTransfer& transfer) {
  OptionWriter writer(global);
  int rc = apply_basics(writer, global, settings, transfer);
  if (rc == 0) rc = apply_http(writer, settings);
  if (rc == 0) rc = apply_security(writer, global, settings);
  if (rc == 0) rc = apply_request_details(writer, global, settings);
  if (rc == 0) rc = apply_progress_and_trace(writer, global, settings, transfer);
  if (rc == 0) rc = apply_connection(writer, settings);
  if (rc == 0) rc = apply_trailer(writer, settings, transfer);
  return rc;
}

}  // namespace zarntool
