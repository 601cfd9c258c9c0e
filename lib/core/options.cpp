// zarn_easy_setopt's validation and storage. The option number's range tells
// the kind of value in the argument list; each kind has its own setter.
#include "core/options.h"

#include <cctype>
#include <climits>
#include <cstring>

namespace zarn {

namespace {

using GenericFunction = void (*)();

// The two failures stay distinct: kBad says the option exists but its value was refused, kUnknown
// that no setter has a case for the number.
constexpr ZARNcode kBad = ZARNE_BAD_FUNCTION_ARGUMENT;
constexpr ZARNcode kUnknown = ZARNE_UNKNOWN_OPTION;

// Both ends are inclusive. Taking long long means a long reaches the comparison without being
// narrowed, whatever the platform's width of long.
bool in_range(long long value, long long low, long long high) {
  return value >= low && value <= high;
}

// Checks before it writes, so a refused value leaves the field as it was and the handle keeps its
// previous setting.
ZARNcode store_checked(long& field, long value, long low, long high) {
  if (!in_range(value, low, high)) return kBad;
  field = value;
  return ZARNE_OK;
}

// Offset fields get a lower bound only. The overloads are told apart by argument count: three
// arguments pick this one, and a long passed from set_long is widened to zarn_off_t on the way in.
ZARNcode store_checked(zarn_off_t& field, zarn_off_t value, zarn_off_t low) {
  if (value < low) return kBad;
  field = value;
  return ZARNE_OK;
}

// The seconds and the millisecond option share one field held in milliseconds, so the later call
// wins: a timeout of 30 seconds stores 30000, and a following ZARNOPT_TIMEOUT_MS of 500 replaces
// it.
ZARNcode store_seconds_as_ms(long& field, long seconds) {
  // The bound is tested before multiplying, because signed overflow is undefined. With a 32-bit
  // long the largest accepted value is 2147483, stored as 2147483000; 2147484 is refused.
  if (!in_range(seconds, 0, LONG_MAX / 1000)) return kBad;
  field = seconds * 1000;
  return ZARNE_OK;
}

// Null unsets the option, while an empty string counts as set, so readers of the field can tell
// the two apart. The text is copied up to its first NUL, which lets the caller free or change its
// buffer right after the call.
void copy_text(OptText& field, const void* value) {
  // The tool sets every option again for each URL: reusing the stored
  // string's capacity keeps that free of allocations.
  if (value) {
    // An unset optional has no string to assign to, and reaching through it would be undefined, so
    // that case builds a new one.
    if (field)
      field->assign(static_cast<const char*>(value));
    else
      field.emplace(static_cast<const char*>(value));
  } else {
    field.reset();
  }
}

// Replaces the whole list and never appends; passing null therefore empties it. The strings are
// copied in order and the nodes remain the caller's.
void copy_list(TextList& field, const void* value) {
  field.clear();
  for (auto* node = static_cast<const zarn_slist*>(value); node; node = node->next) {
    // A node without text is skipped, since building a std::string from null is undefined.
    if (node->data) field.emplace_back(node->data);
  }
}

// Re-copies POSTFIELDS data from the caller's pointer with the current size,
// so binary data with NUL bytes survives when the size arrives afterwards.
void refresh_postfields(Options& o) {
  if (!o.postfields_source) return;
  o.postfields.reset();  // the old copy goes first, or a large body is held three times
  // An explicit size copies exactly that many bytes, so the caller's buffer must still be alive
  // and at least that long. Take "ab", a NUL and "cd": while the size is -1 only "ab" is stored,
  // and setting the size to 5 afterwards brings in all five bytes.
  if (o.postfieldsize >= 0) {
    o.postfields = std::string(o.postfields_source, static_cast<size_t>(o.postfieldsize));
  } else {
    // Without a size the copy stops at the first NUL, so the data has to be a terminated string.
    o.postfields = std::string(o.postfields_source);
  }
}

// The size may come before or after the body. Stored here, it is used by the next
// ZARNOPT_POSTFIELDS or ZARNOPT_COPYPOSTFIELDS, and it stays in force for later bodies until it is
// changed.
ZARNcode set_postfieldsize(Options& o, zarn_off_t size) {
  // -1 is the one negative size allowed; it hands the length back to the terminating NUL.
  if (size < -1) return kBad;
  o.postfieldsize = size;
  // A kept pointer allows a fresh copy at the new size, longer or shorter. A copied body has no
  // source to return to: a stored "abcdef" with size 4 becomes "abcd", while -1 or a size above 6
  // leaves its bytes alone.
  if (o.postfields_source) {
    refresh_postfields(o);
  } else if (o.postfields && size >= 0 && static_cast<size_t>(size) < o.postfields->size()) {
    o.postfields->resize(static_cast<size_t>(size));  // a copied body can only shrink
  }
  return ZARNE_OK;
}

// Accepts exactly 32 hex digits in either case, the text form of a 16-byte digest; separators such
// as colons make it fail. The text must not be null, which the caller rules out first.
bool is_md5_hex(const char* text) {
  if (std::strlen(text) != 32) return false;
  for (const char* c = text; *c; ++c) {
    // The cast matters: isxdigit is undefined for negative values other than EOF, and a plain char
    // with its high bit set can be negative.
    if (!std::isxdigit(static_cast<unsigned char>(*c))) return false;
  }
  return true;
}

ZARNcode set_long(Options& o, ZARNoption option, long v) {
  // Any non-zero value switches an option on, negative ones included.
  const bool on = v != 0;
  switch (option) {
    case ZARNOPT_PORT: return store_checked(o.port, v, 0, 65535);
    case ZARNOPT_TIMEOUT: return store_seconds_as_ms(o.timeout_ms, v);
    case ZARNOPT_TIMEOUT_MS: return store_checked(o.timeout_ms, v, 0, LONG_MAX);
    case ZARNOPT_CONNECTTIMEOUT: return store_seconds_as_ms(o.connecttimeout_ms, v);
    case ZARNOPT_CONNECTTIMEOUT_MS: return store_checked(o.connecttimeout_ms, v, 0, LONG_MAX);
    // This field and the next three are shared with the _LARGE options in set_offset, so the last
    // call of either form decides.
    case ZARNOPT_INFILESIZE: return store_checked(o.infilesize, v, -1);
    case ZARNOPT_RESUME_FROM: return store_checked(o.resume_from, v, -1);
    case ZARNOPT_MAXFILESIZE: return store_checked(o.maxfilesize, v, 0);
    case ZARNOPT_POSTFIELDSIZE: return set_postfieldsize(o, v);
    case ZARNOPT_LOW_SPEED_LIMIT: return store_checked(o.low_speed_limit, v, 0, LONG_MAX);
    case ZARNOPT_LOW_SPEED_TIME: return store_checked(o.low_speed_time, v, 0, LONG_MAX);
    case ZARNOPT_BUFFERSIZE: return store_checked(o.buffersize, v, 0, LONG_MAX);
    case ZARNOPT_MAXREDIRS: return store_checked(o.maxredirs, v, -1, LONG_MAX);
    case ZARNOPT_MAXCONNECTS: return store_checked(o.maxconnects, v, 0, LONG_MAX);
    case ZARNOPT_DNS_CACHE_TIMEOUT: return store_checked(o.dns_cache_timeout, v, -1, LONG_MAX);
    case ZARNOPT_PROXYPORT: return store_checked(o.proxyport, v, 0, 65535);
    case ZARNOPT_LOCALPORT: return store_checked(o.localport, v, 0, 65535);
    case ZARNOPT_LOCALPORTRANGE: return store_checked(o.localportrange, v, 0, 65535);
    case ZARNOPT_TCP_KEEPIDLE: return store_checked(o.tcp_keepidle, v, 0, LONG_MAX);
    case ZARNOPT_TCP_KEEPINTVL: return store_checked(o.tcp_keepintvl, v, 0, LONG_MAX);
    case ZARNOPT_TFTP_BLKSIZE: return store_checked(o.tftp_blksize, v, 0, 65535);
    case ZARNOPT_EXPECT_100_TIMEOUT_MS:
      return store_checked(o.expect_100_timeout_ms, v, 0, LONG_MAX);
    case ZARNOPT_TIMEVALUE: o.timevalue = v; return ZARNE_OK;

    // Enumerations.
    case ZARNOPT_SSLVERSION:
      // An enumeration is checked as one range from its first to its last constant, so a constant
      // added past the end also needs a new upper bound here.
      return store_checked(o.sslversion, v, ZARN_SSLVERSION_DEFAULT, ZARN_SSLVERSION_TLSv1_3);
    case ZARNOPT_TIMECONDITION:
      return store_checked(o.timecondition, v, ZARN_TIMECOND_NONE, ZARN_TIMECOND_LASTMOD);
    case ZARNOPT_NETRC: return store_checked(o.netrc, v, ZARN_NETRC_IGNORED, ZARN_NETRC_REQUIRED);
    case ZARNOPT_HTTP_VERSION:
      // The prior-knowledge value is accepted by itself, with v as both bounds. That way the range
      // below can end at ZARN_HTTP_VERSION_2_0 and need not stretch to cover it.
      if (v == ZARN_HTTP_VERSION_2_PRIOR_KNOWLEDGE) return store_checked(o.http_version, v, v, v);
      return store_checked(o.http_version, v, ZARN_HTTP_VERSION_NONE, ZARN_HTTP_VERSION_2_0);
    case ZARNOPT_USE_SSL: return store_checked(o.use_ssl, v, ZARNUSESSL_NONE, ZARNUSESSL_ALL);
    case ZARNOPT_FTP_SSL_CCC:
      return store_checked(o.ftp_ssl_ccc, v, ZARNFTPSSL_CCC_NONE, ZARNFTPSSL_CCC_ACTIVE);
    case ZARNOPT_FTP_FILEMETHOD:
      return store_checked(o.ftp_filemethod, v, ZARNFTPMETHOD_DEFAULT, ZARNFTPMETHOD_SINGLECWD);
    case ZARNOPT_IPRESOLVE:
      return store_checked(o.ipresolve, v, ZARN_IPRESOLVE_WHATEVER, ZARN_IPRESOLVE_V6);
    case ZARNOPT_HEADEROPT:
      return store_checked(o.headeropt, v, ZARNHEADER_UNIFIED, ZARNHEADER_SEPARATE);
    case ZARNOPT_GSSAPI_DELEGATION:
      // The upper bound is both flags combined, so no flag, either one or both together pass.
      return store_checked(o.gssapi_delegation, v, 0,
                           ZARNGSSAPI_DELEGATION_POLICY_FLAG | ZARNGSSAPI_DELEGATION_FLAG);
    case ZARNOPT_POSTREDIR: return store_checked(o.postredir, v, 0, ZARN_REDIR_POST_ALL);
    case ZARNOPT_PROXYTYPE:
      // The proxy types are listed one by one instead of checked as a range, so a number that
      // names no type is refused even if it lies between two that do.
      switch (v) {
        case ZARNPROXY_HTTP: case ZARNPROXY_HTTP_1_0: case ZARNPROXY_SOCKS4:
        case ZARNPROXY_SOCKS5: case ZARNPROXY_SOCKS4A: case ZARNPROXY_SOCKS5_HOSTNAME:
          o.proxytype = v;
          return ZARNE_OK;
        default: return kBad;
      }
    case ZARNOPT_SSL_VERIFYHOST:
      // 1 once meant "name present, not checked"; it now checks like 2.
      if (!in_range(v, 0, 2)) return kBad;
      // The field only ever receives 0 or 2 from here, so readers need no case for 1.
      o.ssl_verifyhost = v ? 2 : 0;
      return ZARNE_OK;
    case ZARNOPT_FTP_CREATE_MISSING_DIRS:
      if (!in_range(v, 0, 2)) return kBad;
      // The field is a bool: 1 and 2 both store true and their difference is not kept, while 3 is
      // refused.
      o.ftp_create_missing_dirs = on;
      return ZARNE_OK;

    // Bit sets.
    case ZARNOPT_HTTPAUTH: o.httpauth = static_cast<unsigned long>(v); return ZARNE_OK;
    // Bit sets are stored as given, with no test for unknown bits. The cast to unsigned long keeps
    // the pattern, so a value of -1 becomes all bits set.
    case ZARNOPT_PROXYAUTH: o.proxyauth = static_cast<unsigned long>(v); return ZARNE_OK;
    case ZARNOPT_PROTOCOLS: o.protocols = v; return ZARNE_OK;
    case ZARNOPT_REDIR_PROTOCOLS: o.redir_protocols = v; return ZARNE_OK;
    case ZARNOPT_SSH_AUTH_TYPES: o.ssh_auth_types = v; return ZARNE_OK;
    case ZARNOPT_SSL_OPTIONS: o.ssl_options = v; return ZARNE_OK;

    // Switches whose setting implies others.
    case ZARNOPT_UPLOAD:
    case ZARNOPT_PUT:
      // Switching on clears httpget but not post, so both flags can be true when ZARNOPT_POST came
      // first. In the opposite order ZARNOPT_POST clears upload.
      o.upload = on;
      if (on) o.httpget = false;
      return ZARNE_OK;
    case ZARNOPT_POST:
      o.post = on;
      // Only switching on touches the other flags. Switching off clears just this one and does not
      // bring back what an earlier call cleared.
      if (on) o.httpget = o.upload = false;
      return ZARNE_OK;
    case ZARNOPT_HTTPGET:
      o.httpget = on;
      // Asking for a GET also undoes nobody. Only the flags change: a request body stored earlier
      // stays in the options.
      if (on) o.post = o.upload = o.nobody = false;
      return ZARNE_OK;

    // Plain switches.
    case ZARNOPT_CRLF: o.crlf = on; return ZARNE_OK;
    case ZARNOPT_VERBOSE: o.verbose = on; return ZARNE_OK;
    case ZARNOPT_HEADER: o.header = on; return ZARNE_OK;
    case ZARNOPT_NOPROGRESS: o.noprogress = on; return ZARNE_OK;
    // The method flags are left alone, so order matters: ZARNOPT_HTTPGET after this clears nobody
    // again, while this after ZARNOPT_HTTPGET leaves both set.
    case ZARNOPT_NOBODY: o.nobody = on; return ZARNE_OK;
    case ZARNOPT_FAILONERROR: o.failonerror = on; return ZARNE_OK;
    case ZARNOPT_DIRLISTONLY: o.dirlistonly = on; return ZARNE_OK;
    case ZARNOPT_APPEND: o.append = on; return ZARNE_OK;
    case ZARNOPT_FOLLOWLOCATION: o.followlocation = on; return ZARNE_OK;
    case ZARNOPT_TRANSFERTEXT: o.transfertext = on; return ZARNE_OK;
    case ZARNOPT_AUTOREFERER: o.autoreferer = on; return ZARNE_OK;
    case ZARNOPT_HTTPPROXYTUNNEL: o.httpproxytunnel = on; return ZARNE_OK;
    case ZARNOPT_SSL_VERIFYPEER: o.ssl_verifypeer = on; return ZARNE_OK;
    case ZARNOPT_FILETIME: o.filetime = on; return ZARNE_OK;
    case ZARNOPT_FRESH_CONNECT: o.fresh_connect = on; return ZARNE_OK;
    case ZARNOPT_FORBID_REUSE: o.forbid_reuse = on; return ZARNE_OK;
    case ZARNOPT_FTP_USE_EPSV: o.ftp_use_epsv = on; return ZARNE_OK;
    case ZARNOPT_FTP_USE_EPRT: o.ftp_use_eprt = on; return ZARNE_OK;
    case ZARNOPT_FTP_USE_PRET: o.ftp_use_pret = on; return ZARNE_OK;
    case ZARNOPT_FTP_SKIP_PASV_IP: o.ftp_skip_pasv_ip = on; return ZARNE_OK;
    case ZARNOPT_SSLENGINE_DEFAULT: o.sslengine_default = on; return ZARNE_OK;
    case ZARNOPT_COOKIESESSION: o.cookiesession = on; return ZARNE_OK;
    case ZARNOPT_NOSIGNAL: return ZARNE_OK;  // the library never raises signals
    case ZARNOPT_UNRESTRICTED_AUTH: o.unrestricted_auth = on; return ZARNE_OK;
    case ZARNOPT_TCP_NODELAY: o.tcp_nodelay = on; return ZARNE_OK;
    case ZARNOPT_TCP_KEEPALIVE: o.tcp_keepalive = on; return ZARNE_OK;
    case ZARNOPT_IGNORE_CONTENT_LENGTH: o.ignore_content_length = on; return ZARNE_OK;
    case ZARNOPT_CONNECT_ONLY: o.connect_only = on; return ZARNE_OK;
    case ZARNOPT_SSL_SESSIONID_CACHE: o.ssl_sessionid_cache = on; return ZARNE_OK;
    case ZARNOPT_HTTP_TRANSFER_DECODING: o.http_transfer_decoding = on; return ZARNE_OK;
    case ZARNOPT_HTTP_CONTENT_DECODING: o.http_content_decoding = on; return ZARNE_OK;
    case ZARNOPT_TRANSFER_ENCODING: o.transfer_encoding = on; return ZARNE_OK;
    case ZARNOPT_SASL_IR: o.sasl_ir = on; return ZARNE_OK;
    case ZARNOPT_SSL_ENABLE_NPN: o.ssl_enable_npn = on; return ZARNE_OK;
    case ZARNOPT_SSL_ENABLE_ALPN: o.ssl_enable_alpn = on; return ZARNE_OK;
    default: return kUnknown;
  }
}

// Last stop for pointer options: set_object sends every number it does not handle here, so the
// default below is what reports an unknown one.
ZARNcode set_text_or_list(Options& o, ZARNoption option, void* p) {
  switch (option) {
    case ZARNOPT_URL: copy_text(o.url, p); return ZARNE_OK;
    case ZARNOPT_PROXY: copy_text(o.proxy, p); return ZARNE_OK;
    case ZARNOPT_USERPWD: copy_text(o.userpwd, p); return ZARNE_OK;
    case ZARNOPT_PROXYUSERPWD: copy_text(o.proxyuserpwd, p); return ZARNE_OK;
    case ZARNOPT_RANGE: copy_text(o.range, p); return ZARNE_OK;
    case ZARNOPT_REFERER: copy_text(o.referer, p); return ZARNE_OK;
    case ZARNOPT_FTPPORT: copy_text(o.ftpport, p); return ZARNE_OK;
    case ZARNOPT_USERAGENT: copy_text(o.useragent, p); return ZARNE_OK;
    case ZARNOPT_COOKIE: copy_text(o.cookie, p); return ZARNE_OK;
    case ZARNOPT_SSLCERT: copy_text(o.sslcert, p); return ZARNE_OK;
    case ZARNOPT_KEYPASSWD: copy_text(o.keypasswd, p); return ZARNE_OK;
    case ZARNOPT_COOKIEFILE: copy_text(o.cookiefile, p); return ZARNE_OK;
    case ZARNOPT_CUSTOMREQUEST: copy_text(o.customrequest, p); return ZARNE_OK;
    case ZARNOPT_INTERFACE: copy_text(o.interface, p); return ZARNE_OK;
    case ZARNOPT_KRBLEVEL: copy_text(o.krblevel, p); return ZARNE_OK;
    case ZARNOPT_CAINFO: copy_text(o.cainfo, p); return ZARNE_OK;
    case ZARNOPT_RANDOM_FILE: copy_text(o.random_file, p); return ZARNE_OK;
    case ZARNOPT_EGDSOCKET: copy_text(o.egdsocket, p); return ZARNE_OK;
    case ZARNOPT_COOKIEJAR: copy_text(o.cookiejar, p); return ZARNE_OK;
    case ZARNOPT_HSTS: copy_text(o.hsts_file, p); return ZARNE_OK;
    case ZARNOPT_SSL_CIPHER_LIST: copy_text(o.ssl_cipher_list, p); return ZARNE_OK;
    case ZARNOPT_SSLCERTTYPE: copy_text(o.sslcerttype, p); return ZARNE_OK;
    case ZARNOPT_SSLKEY: copy_text(o.sslkey, p); return ZARNE_OK;
    case ZARNOPT_SSLKEYTYPE: copy_text(o.sslkeytype, p); return ZARNE_OK;
    case ZARNOPT_SSLENGINE: copy_text(o.sslengine, p); return ZARNE_OK;
    case ZARNOPT_CAPATH: copy_text(o.capath, p); return ZARNE_OK;
    case ZARNOPT_ACCEPT_ENCODING: copy_text(o.accept_encoding, p); return ZARNE_OK;
    case ZARNOPT_NETRC_FILE: copy_text(o.netrc_file, p); return ZARNE_OK;
    case ZARNOPT_FTP_ACCOUNT: copy_text(o.ftp_account, p); return ZARNE_OK;
    case ZARNOPT_FTP_ALTERNATIVE_TO_USER: copy_text(o.ftp_alternative_to_user, p); return ZARNE_OK;
    case ZARNOPT_SSH_PUBLIC_KEYFILE: copy_text(o.ssh_public_keyfile, p); return ZARNE_OK;
    case ZARNOPT_SSH_PRIVATE_KEYFILE: copy_text(o.ssh_private_keyfile, p); return ZARNE_OK;
    case ZARNOPT_SSH_HOST_PUBLIC_KEY_MD5:
      // The check runs before the copy, so a malformed fingerprint leaves the earlier one in
      // place. Null skips the check and unsets the option.
      if (p && !is_md5_hex(static_cast<const char*>(p))) return kBad;
      copy_text(o.ssh_host_public_key_md5, p);
      return ZARNE_OK;
    case ZARNOPT_SSH_KNOWNHOSTS: copy_text(o.ssh_knownhosts, p); return ZARNE_OK;
    case ZARNOPT_CRLFILE: copy_text(o.crlfile, p); return ZARNE_OK;
    case ZARNOPT_NOPROXY: copy_text(o.noproxy, p); return ZARNE_OK;
    case ZARNOPT_MAIL_FROM: copy_text(o.mail_from, p); return ZARNE_OK;
    case ZARNOPT_TLSAUTH_USERNAME: copy_text(o.tlsauth_username, p); return ZARNE_OK;
    case ZARNOPT_TLSAUTH_PASSWORD: copy_text(o.tlsauth_password, p); return ZARNE_OK;
    case ZARNOPT_TLSAUTH_TYPE: copy_text(o.tlsauth_type, p); return ZARNE_OK;
    case ZARNOPT_DNS_SERVERS: copy_text(o.dns_servers, p); return ZARNE_OK;
    case ZARNOPT_MAIL_AUTH: copy_text(o.mail_auth, p); return ZARNE_OK;
    case ZARNOPT_XOAUTH2_BEARER: copy_text(o.xoauth2_bearer, p); return ZARNE_OK;
    case ZARNOPT_DNS_INTERFACE: copy_text(o.dns_interface, p); return ZARNE_OK;
    case ZARNOPT_DNS_LOCAL_IP4: copy_text(o.dns_local_ip4, p); return ZARNE_OK;
    case ZARNOPT_DNS_LOCAL_IP6: copy_text(o.dns_local_ip6, p); return ZARNE_OK;
    case ZARNOPT_LOGIN_OPTIONS: copy_text(o.login_options, p); return ZARNE_OK;

    case ZARNOPT_HTTPHEADER: copy_list(o.httpheader, p); return ZARNE_OK;
    case ZARNOPT_PROXYHEADER: copy_list(o.proxyheader, p); return ZARNE_OK;
    case ZARNOPT_QUOTE: copy_list(o.quote, p); return ZARNE_OK;
    case ZARNOPT_POSTQUOTE: copy_list(o.postquote, p); return ZARNE_OK;
    case ZARNOPT_PREQUOTE: copy_list(o.prequote, p); return ZARNE_OK;
    case ZARNOPT_TELNETOPTIONS: copy_list(o.telnetoptions, p); return ZARNE_OK;
    case ZARNOPT_MAIL_RCPT: copy_list(o.mail_rcpt, p); return ZARNE_OK;
    case ZARNOPT_RESOLVE: copy_list(o.resolve, p); return ZARNE_OK;
    case ZARNOPT_COOKIELIST:
      // Unlike the lists above, this one grows by one entry per call, and null neither adds nor
      // clears anything.
      if (p) o.cookielist.emplace_back(static_cast<const char*>(p));
      return ZARNE_OK;
    default: return kUnknown;
  }
}

// Pointers handled here, apart from the two request bodies, are stored without copying: what they
// point to belongs to the caller and must live for as long as the transfer uses it.
ZARNcode set_object(Options& o, ZARNoption option, void* p) {
  switch (option) {
    case ZARNOPT_WRITEDATA: o.write_data = p; return ZARNE_OK;
    case ZARNOPT_READDATA: o.read_data = p; return ZARNE_OK;
    case ZARNOPT_SEEKDATA: o.seek_data = p; return ZARNE_OK;
    case ZARNOPT_HEADERDATA: o.header_data = p; return ZARNE_OK;
    case ZARNOPT_DEBUGDATA: o.debug_data = p; return ZARNE_OK;
    case ZARNOPT_XFERINFODATA: o.xferinfo_data = p; return ZARNE_OK;
    case ZARNOPT_PRIVATE: o.private_data = p; return ZARNE_OK;
    case ZARNOPT_ERRORBUFFER: o.error_buffer = static_cast<char*>(p); return ZARNE_OK;
    case ZARNOPT_STDERR: o.stderr_stream = static_cast<FILE*>(p); return ZARNE_OK;
    case ZARNOPT_HTTPPOST:
      o.httppost = static_cast<zarn_httppost*>(p);
      // The comma joins both assignments into one statement, so both depend on p. Null drops the
      // form but leaves post as it was.
      if (p) o.post = true, o.httpget = o.upload = false;
      return ZARNE_OK;
    case ZARNOPT_POSTFIELDS:
      // The pointer is stored first because refresh_postfields reads it from the options. It is
      // kept after the copy, so the buffer must stay valid while a later size option can still
      // trigger another one.
      o.postfields_source = static_cast<const char*>(p);
      if (p) {
        refresh_postfields(o);
        o.post = true;
        o.httpget = o.upload = false;
      } else {
        // Only the body goes; post keeps its value, so a POST stays a POST until another method is
        // chosen.
        o.postfields.reset();
      }
      return ZARNE_OK;
    case ZARNOPT_COPYPOSTFIELDS:
      // Forgetting the source stops a later size option from reading a buffer the caller may
      // already have freed.
      o.postfields_source = nullptr;
      if (p) {
        auto* data = static_cast<const char*>(p);
        // Since nothing can be copied again later, a binary body needs its size set before this
        // option. "a", a NUL and "b" are kept whole with size 3 set first, but shrink to "a" with
        // -1.
        o.postfields = o.postfieldsize >= 0
                           ? std::string(data, static_cast<size_t>(o.postfieldsize))
                           : std::string(data);
        o.post = true;
        o.httpget = o.upload = false;
      } else {
        o.postfields.reset();
      }
      return ZARNE_OK;
    // Text and list options arrive as the same pointer kind, so they share this number range and
    // are sorted out by the next setter.
    default: return set_text_or_list(o, option, p);
  }
}

// GenericFunction is just a carrier for the argument. Each pointer is cast back to its real type
// before it is stored, because calling it through another function type would be undefined.
ZARNcode set_function(Options& o, ZARNoption option, GenericFunction f) {
  switch (option) {
    case ZARNOPT_WRITEFUNCTION:
      // A null pointer stays null through the cast, which puts the library's default back in
      // force.
      o.write_function = reinterpret_cast<zarn_write_callback>(f);
      return ZARNE_OK;
    case ZARNOPT_READFUNCTION:
      o.read_function = reinterpret_cast<zarn_read_callback>(f);
      return ZARNE_OK;
    case ZARNOPT_HEADERFUNCTION:
      o.header_function = reinterpret_cast<zarn_write_callback>(f);
      return ZARNE_OK;
    case ZARNOPT_SEEKFUNCTION:
      o.seek_function = reinterpret_cast<zarn_seek_callback>(f);
      return ZARNE_OK;
    case ZARNOPT_DEBUGFUNCTION:
      o.debug_function = reinterpret_cast<zarn_debug_callback>(f);
      return ZARNE_OK;
    case ZARNOPT_XFERINFOFUNCTION:
      o.xferinfo_function = reinterpret_cast<zarn_xferinfo_callback>(f);
      return ZARNE_OK;
    default: return kUnknown;
  }
}

ZARNcode set_offset(Options& o, ZARNoption option, zarn_off_t v) {
  switch (option) {
    // Same fields and lower bounds as the long forms in set_long; only the width of the argument
    // differs.
    case ZARNOPT_INFILESIZE_LARGE: return store_checked(o.infilesize, v, -1);
    case ZARNOPT_RESUME_FROM_LARGE: return store_checked(o.resume_from, v, -1);
    case ZARNOPT_MAXFILESIZE_LARGE: return store_checked(o.maxfilesize, v, 0);
    case ZARNOPT_POSTFIELDSIZE_LARGE: return set_postfieldsize(o, v);
    case ZARNOPT_MAX_SEND_SPEED_LARGE: return store_checked(o.max_send_speed, v, 0);
    case ZARNOPT_MAX_RECV_SPEED_LARGE: return store_checked(o.max_recv_speed, v, 0);
    default: return kUnknown;
  }
}

}  // namespace

// Picks the type to read from the number alone, before knowing whether the option exists. An
// unlisted number inside a range thus has its value read and then comes back as kUnknown.
ZARNcode set_option(Options& options, ZARNoption option, va_list args) {
  const int number = static_cast<int>(option);
  // The default branch below would read anything left over as an offset, so numbers outside the
  // known ranges have to be turned away before an argument is touched.
  if (number <= 0 || number >= ZARNOPTTYPE_OFF_T + 10000) return kUnknown;
  // Integer division drops the option's own part: 10023 / 10000 * 10000 gives 10000, the base of
  // its range.
  switch (number / 10000 * 10000) {
    // va_arg must name the type that was really passed. A caller giving a plain int where a long
    // is read here causes undefined behaviour.
    case ZARNOPTTYPE_LONG: return set_long(options, option, va_arg(args, long));
    case ZARNOPTTYPE_OBJECTPOINT: return set_object(options, option, va_arg(args, void*));
    case ZARNOPTTYPE_FUNCTIONPOINT:
      return set_function(options, option, va_arg(args, GenericFunction));
    default: return set_offset(options, option, va_arg(args, zarn_off_t));
  }
}

}  // namespace zarn
