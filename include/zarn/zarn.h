/*
 * libzarn: the zarn transfer library. One public header, C linkage.
 *
 * The contract, in short (libzarn(3) says it at length):
 *
 * Set-up.  Call zarn_global_init once before anything else and
 *   zarn_global_cleanup once at the end. Both are reference counted and
 *   thread-safe: only the first init and the last cleanup do work.
 *
 * Handles.  A ZARN handle is a bag of options plus caches (connections,
 *   DNS answers, cookies, TLS sessions). zarn_easy_setopt only stores;
 *   zarn_easy_perform runs one transfer through the callbacks and may be
 *   called again and again on the same handle, reusing what it cached.
 *
 * Threads.  A handle belongs to one thread at a time; different handles
 *   may be used on different threads at once and share nothing. The only
 *   call meant for another thread than the one performing is
 *   zarn_easy_pause. Everything that takes no handle (lists, forms, escape,
 *   getdate, strerror, the printf family, version information) is
 *   thread-safe.
 *
 * Ownership.  Text options (URLs, headers, passwords...) and string lists
 *   are copied when set: the caller may free or reuse them right away.
 *   What is referenced instead is said by each option (the form chain of
 *   ZARNOPT_HTTPPOST, the error buffer, FILE pointers and user data).
 *   Memory the library hands out to be freed is freed with zarn_free,
 *   zarn_slist_free_all or zarn_formfree, as each function says; texts
 *   getinfo returns belong to the handle (see zarn_easy_getinfo).
 *
 * Callbacks.  They run on the thread inside zarn_easy_perform. From a
 *   callback a program may call zarn_easy_getinfo and zarn_easy_pause on
 *   the performing handle, and anything on other handles. The rest is
 *   guarded: perform and setopt return ZARNE_RECURSIVE_API_CALL, reset
 *   does nothing, cleanup stops the transfer and frees the handle when the
 *   perform returns. A callback should return normally; a C++ exception
 *   out of it is caught (ZARNE_CALLBACK_EXCEPTION, the handle stays
 *   usable), a longjmp out of it skips the clean-up and breaks the handle.
 *
 * Compile-time help.  Define ZARN_TYPECHECK before including this header
 *   (GCC and Clang) to have every zarn_easy_setopt call with a constant
 *   option checked against the type the option expects.
 */
#ifndef ZARN_ZARN_H
#define ZARN_ZARN_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LIBZARN_VERSION "1.0.0"
#define LIBZARN_VERSION_MAJOR 1
#define LIBZARN_VERSION_MINOR 0
#define LIBZARN_VERSION_PATCH 0
#define LIBZARN_VERSION_NUM 0x010000

/* True when the header is at least version major.minor.patch:
   #if LIBZARN_VERSION_AT_LEAST(1, 0, 0) */
#define LIBZARN_VERSION_AT_LEAST(major, minor, patch) \
  (LIBZARN_VERSION_NUM >= (((major) << 16) | ((minor) << 8) | (patch)))

#if defined(__GNUC__)
#define ZARN_EXTERN __attribute__((visibility("default")))
/* Lets the compiler check the arguments of the printf family. */
#define ZARN_PRINTF_FORMAT(format_index, first_arg) \
  __attribute__((format(printf, format_index, first_arg)))
#else
#define ZARN_EXTERN
#define ZARN_PRINTF_FORMAT(format_index, first_arg)
#endif

/* A transfer handle; opaque. */
typedef struct Zarn_easy ZARN;
/* Byte counts and offsets: 64 bits on every platform. */
typedef int64_t zarn_off_t;
/* A socket descriptor, as ZARNINFO_ACTIVESOCKET gives it. */
typedef int zarn_socket_t;
#define ZARN_SOCKET_BAD (-1)

/* ---------------------------------------------------------------- results */

/* Every result a library call can return. The numbers are stable: scripts
   see them as the tool's exit status. */
typedef enum {
  ZARNE_OK = 0,
  ZARNE_UNSUPPORTED_PROTOCOL = 1,  /* scheme unknown or not allowed */
  ZARNE_FAILED_INIT = 2,
  ZARNE_URL_MALFORMAT = 3,
  ZARNE_NOT_BUILT_IN = 4,          /* feature not part of this build */
  ZARNE_COULDNT_RESOLVE_PROXY = 5,
  ZARNE_COULDNT_RESOLVE_HOST = 6,
  ZARNE_COULDNT_CONNECT = 7,
  ZARNE_WEIRD_SERVER_REPLY = 8,    /* the peer does not speak the protocol */
  ZARNE_REMOTE_ACCESS_DENIED = 9,
  ZARNE_FTP_ACCEPT_FAILED = 10,
  ZARNE_FTP_WEIRD_PASS_REPLY = 11,
  ZARNE_FTP_ACCEPT_TIMEOUT = 12,
  ZARNE_FTP_WEIRD_PASV_REPLY = 13,
  ZARNE_FTP_WEIRD_227_FORMAT = 14,
  ZARNE_FTP_CANT_GET_HOST = 15,
  ZARNE_HTTP2 = 16,                /* HTTP/2 framing layer failure */
  ZARNE_FTP_COULDNT_SET_TYPE = 17,
  ZARNE_PARTIAL_FILE = 18,         /* body shorter than announced */
  ZARNE_FTP_COULDNT_RETR_FILE = 19,
  ZARNE_QUOTE_ERROR = 21,
  ZARNE_HTTP_RETURNED_ERROR = 22,  /* status >= 400 with FAILONERROR */
  ZARNE_WRITE_ERROR = 23,          /* a write callback refused data */
  ZARNE_UPLOAD_FAILED = 25,
  ZARNE_READ_ERROR = 26,           /* a read callback or local file failed */
  ZARNE_OUT_OF_MEMORY = 27,
  ZARNE_OPERATION_TIMEDOUT = 28,
  ZARNE_FTP_PORT_FAILED = 30,
  ZARNE_FTP_COULDNT_USE_REST = 31,
  ZARNE_RANGE_ERROR = 33,          /* range asked for but not honoured */
  ZARNE_HTTP_POST_ERROR = 34,
  ZARNE_SSL_CONNECT_ERROR = 35,
  ZARNE_BAD_DOWNLOAD_RESUME = 36,
  ZARNE_FILE_COULDNT_READ_FILE = 37,
  ZARNE_LDAP_CANNOT_BIND = 38,
  ZARNE_LDAP_SEARCH_FAILED = 39,
  ZARNE_FUNCTION_NOT_FOUND = 41,
  ZARNE_ABORTED_BY_CALLBACK = 42,
  ZARNE_BAD_FUNCTION_ARGUMENT = 43,
  ZARNE_INTERFACE_FAILED = 45,     /* local interface or port not usable */
  ZARNE_TOO_MANY_REDIRECTS = 47,
  ZARNE_UNKNOWN_OPTION = 48,
  ZARNE_TELNET_OPTION_SYNTAX = 49,
  ZARNE_PEER_FAILED_VERIFICATION = 51, /* certificate does not name the host */
  ZARNE_GOT_NOTHING = 52,          /* connection closed without any reply */
  ZARNE_SSL_ENGINE_NOTFOUND = 53,
  ZARNE_SSL_ENGINE_SETFAILED = 54,
  ZARNE_SEND_ERROR = 55,
  ZARNE_RECV_ERROR = 56,
  ZARNE_SSL_CERTPROBLEM = 58,      /* local client certificate unusable */
  ZARNE_SSL_CIPHER = 59,
  ZARNE_SSL_CACERT = 60,           /* peer certificate chain not trusted */
  ZARNE_BAD_CONTENT_ENCODING = 61,
  ZARNE_LDAP_INVALID_URL = 62,
  ZARNE_FILESIZE_EXCEEDED = 63,
  ZARNE_USE_SSL_FAILED = 64,
  ZARNE_SEND_FAIL_REWIND = 65,     /* a body had to be resent but cannot be rewound */
  ZARNE_SSL_ENGINE_INITFAILED = 66,
  ZARNE_LOGIN_DENIED = 67,
  ZARNE_TFTP_NOTFOUND = 68,
  ZARNE_TFTP_PERM = 69,
  ZARNE_REMOTE_DISK_FULL = 70,
  ZARNE_TFTP_ILLEGAL = 71,
  ZARNE_TFTP_UNKNOWNID = 72,
  ZARNE_REMOTE_FILE_EXISTS = 73,
  ZARNE_TFTP_NOSUCHUSER = 74,
  ZARNE_CONV_FAILED = 75,
  ZARNE_CONV_REQD = 76,
  ZARNE_SSL_CACERT_BADFILE = 77,   /* CA file or directory cannot be loaded */
  ZARNE_REMOTE_FILE_NOT_FOUND = 78,
  ZARNE_SSH = 79,
  ZARNE_SSL_SHUTDOWN_FAILED = 80,
  ZARNE_AGAIN = 81,
  ZARNE_SSL_CRL_BADFILE = 82,
  ZARNE_SSL_ISSUER_ERROR = 83,
  ZARNE_FTP_PRET_FAILED = 84,
  ZARNE_RTSP_CSEQ_ERROR = 85,
  ZARNE_RTSP_SESSION_ERROR = 86,
  ZARNE_FTP_BAD_FILE_LIST = 87,
  ZARNE_CHUNK_FAILED = 88,
  ZARNE_NO_CONNECTION_AVAILABLE = 89,
  ZARNE_HEADER_TOO_LARGE = 90,     /* response header block over the limit */
  ZARNE_BAD_CHUNK_ENCODING = 91,   /* malformed chunked framing */
  ZARNE_RECURSIVE_API_CALL = 92,   /* perform or setopt on a handle from inside its own perform */
  ZARNE_CALLBACK_EXCEPTION = 93,   /* a callback threw a C++ exception; the handle stays usable */
  ZARNE_LAST                       /* never returned; one past the last code */
} ZARNcode;

/* ---------------------------------------------------------------- options */

#define ZARNOPTTYPE_LONG 0
#define ZARNOPTTYPE_OBJECTPOINT 10000
#define ZARNOPTTYPE_FUNCTIONPOINT 20000
#define ZARNOPTTYPE_OFF_T 30000

/* The number's range tells the kind of value zarn_easy_setopt expects:
   below 10000 a long, then an object pointer, then a function pointer,
   and from 30000 a zarn_off_t. Texts and lists are copied when set
   unless the comment beside the option says "referenced": such a value
   must stay valid for as long as the option holds it. */
typedef enum {
  ZARNOPT_WRITEDATA = 10001,              /* referenced; FILE* of the default writer */
  ZARNOPT_URL = 10002,
  ZARNOPT_PORT = 3,
  ZARNOPT_PROXY = 10004,
  ZARNOPT_USERPWD = 10005,
  ZARNOPT_PROXYUSERPWD = 10006,
  ZARNOPT_RANGE = 10007,
  ZARNOPT_READDATA = 10009,               /* referenced */
  ZARNOPT_ERRORBUFFER = 10010,            /* referenced; ZARN_ERROR_SIZE bytes */
  ZARNOPT_WRITEFUNCTION = 20011,
  ZARNOPT_READFUNCTION = 20012,
  ZARNOPT_TIMEOUT = 13,
  ZARNOPT_INFILESIZE = 14,
  ZARNOPT_POSTFIELDS = 10015,             /* copied; re-read by a later POSTFIELDSIZE */
  ZARNOPT_REFERER = 10016,
  ZARNOPT_FTPPORT = 10017,
  ZARNOPT_USERAGENT = 10018,
  ZARNOPT_LOW_SPEED_LIMIT = 19,
  ZARNOPT_LOW_SPEED_TIME = 20,
  ZARNOPT_RESUME_FROM = 21,
  ZARNOPT_COOKIE = 10022,
  ZARNOPT_HTTPHEADER = 10023,
  ZARNOPT_HTTPPOST = 10024,               /* referenced: the whole zarn_httppost chain */
  ZARNOPT_SSLCERT = 10025,
  ZARNOPT_KEYPASSWD = 10026,
  ZARNOPT_CRLF = 27,
  ZARNOPT_QUOTE = 10028,
  ZARNOPT_HEADERDATA = 10029,             /* referenced */
  ZARNOPT_COOKIEFILE = 10031,
  ZARNOPT_SSLVERSION = 32,
  ZARNOPT_TIMECONDITION = 33,
  ZARNOPT_TIMEVALUE = 34,
  ZARNOPT_CUSTOMREQUEST = 10036,
  ZARNOPT_STDERR = 10037,                 /* referenced FILE* */
  ZARNOPT_POSTQUOTE = 10039,
  ZARNOPT_VERBOSE = 41,
  ZARNOPT_HEADER = 42,
  ZARNOPT_NOPROGRESS = 43,
  ZARNOPT_NOBODY = 44,
  ZARNOPT_FAILONERROR = 45,
  ZARNOPT_UPLOAD = 46,
  ZARNOPT_POST = 47,
  ZARNOPT_DIRLISTONLY = 48,
  ZARNOPT_APPEND = 50,
  ZARNOPT_NETRC = 51,
  ZARNOPT_FOLLOWLOCATION = 52,
  ZARNOPT_TRANSFERTEXT = 53,
  ZARNOPT_PUT = 54,
  ZARNOPT_XFERINFODATA = 10057,           /* referenced */
  ZARNOPT_AUTOREFERER = 58,
  ZARNOPT_PROXYPORT = 59,
  ZARNOPT_POSTFIELDSIZE = 60,
  ZARNOPT_HTTPPROXYTUNNEL = 61,
  ZARNOPT_INTERFACE = 10062,
  ZARNOPT_KRBLEVEL = 10063,
  ZARNOPT_SSL_VERIFYPEER = 64,
  ZARNOPT_CAINFO = 10065,
  ZARNOPT_MAXREDIRS = 68,
  ZARNOPT_FILETIME = 69,
  ZARNOPT_TELNETOPTIONS = 10070,
  ZARNOPT_MAXCONNECTS = 71,
  ZARNOPT_FRESH_CONNECT = 74,
  ZARNOPT_FORBID_REUSE = 75,
  ZARNOPT_RANDOM_FILE = 10076,
  ZARNOPT_EGDSOCKET = 10077,
  ZARNOPT_CONNECTTIMEOUT = 78,
  ZARNOPT_HEADERFUNCTION = 20079,
  ZARNOPT_HTTPGET = 80,
  ZARNOPT_SSL_VERIFYHOST = 81,
  ZARNOPT_COOKIEJAR = 10082,
  ZARNOPT_SSL_CIPHER_LIST = 10083,
  ZARNOPT_HTTP_VERSION = 84,
  ZARNOPT_FTP_USE_EPSV = 85,
  ZARNOPT_SSLCERTTYPE = 10086,
  ZARNOPT_SSLKEY = 10087,
  ZARNOPT_SSLKEYTYPE = 10088,
  ZARNOPT_SSLENGINE = 10089,
  ZARNOPT_SSLENGINE_DEFAULT = 90,
  ZARNOPT_DNS_CACHE_TIMEOUT = 92,
  ZARNOPT_PREQUOTE = 10093,
  ZARNOPT_DEBUGFUNCTION = 20094,
  ZARNOPT_DEBUGDATA = 10095,              /* referenced */
  ZARNOPT_COOKIESESSION = 96,
  ZARNOPT_CAPATH = 10097,
  ZARNOPT_BUFFERSIZE = 98,
  ZARNOPT_NOSIGNAL = 99,
  ZARNOPT_HSTS = 10100,            /* HSTS cache file: read first, replaced at cleanup */
  ZARNOPT_PROXYTYPE = 101,
  ZARNOPT_ACCEPT_ENCODING = 10102,
  ZARNOPT_PRIVATE = 10103,                /* referenced, never dereferenced */
  ZARNOPT_SHARE = 10104,                  /* ZARNSH *: caches shared with other handles; NULL detaches */
  ZARNOPT_UNRESTRICTED_AUTH = 105,
  ZARNOPT_FTP_USE_EPRT = 106,
  ZARNOPT_HTTPAUTH = 107,
  ZARNOPT_FTP_CREATE_MISSING_DIRS = 110,
  ZARNOPT_PROXYAUTH = 111,
  ZARNOPT_IPRESOLVE = 113,
  ZARNOPT_MAXFILESIZE = 114,
  ZARNOPT_INFILESIZE_LARGE = 30115,
  ZARNOPT_RESUME_FROM_LARGE = 30116,
  ZARNOPT_MAXFILESIZE_LARGE = 30117,
  ZARNOPT_NETRC_FILE = 10118,
  ZARNOPT_USE_SSL = 119,
  ZARNOPT_POSTFIELDSIZE_LARGE = 30120,
  ZARNOPT_TCP_NODELAY = 121,
  ZARNOPT_FTP_ACCOUNT = 10134,
  ZARNOPT_COOKIELIST = 10135,             /* acts at once on the cookie store */
  ZARNOPT_IGNORE_CONTENT_LENGTH = 136,
  ZARNOPT_FTP_SKIP_PASV_IP = 137,
  ZARNOPT_FTP_FILEMETHOD = 138,
  ZARNOPT_LOCALPORT = 139,
  ZARNOPT_LOCALPORTRANGE = 140,
  ZARNOPT_CONNECT_ONLY = 141,
  ZARNOPT_MAX_SEND_SPEED_LARGE = 30145,
  ZARNOPT_MAX_RECV_SPEED_LARGE = 30146,
  ZARNOPT_FTP_ALTERNATIVE_TO_USER = 10147,
  ZARNOPT_SSL_SESSIONID_CACHE = 150,
  ZARNOPT_SSH_AUTH_TYPES = 151,
  ZARNOPT_SSH_PUBLIC_KEYFILE = 10152,
  ZARNOPT_SSH_PRIVATE_KEYFILE = 10153,
  ZARNOPT_FTP_SSL_CCC = 154,
  ZARNOPT_TIMEOUT_MS = 155,
  ZARNOPT_CONNECTTIMEOUT_MS = 156,
  ZARNOPT_HTTP_TRANSFER_DECODING = 157,
  ZARNOPT_HTTP_CONTENT_DECODING = 158,
  ZARNOPT_POSTREDIR = 161,
  ZARNOPT_SSH_HOST_PUBLIC_KEY_MD5 = 10162,
  ZARNOPT_COPYPOSTFIELDS = 10165,
  ZARNOPT_SEEKFUNCTION = 20167,
  ZARNOPT_SEEKDATA = 10168,               /* referenced */
  ZARNOPT_CRLFILE = 10169,
  ZARNOPT_NOPROXY = 10177,
  ZARNOPT_TFTP_BLKSIZE = 178,
  ZARNOPT_PROTOCOLS = 181,
  ZARNOPT_REDIR_PROTOCOLS = 182,
  ZARNOPT_SSH_KNOWNHOSTS = 10183,
  ZARNOPT_MAIL_FROM = 10186,
  ZARNOPT_MAIL_RCPT = 10187,
  ZARNOPT_FTP_USE_PRET = 188,
  ZARNOPT_RESOLVE = 10203,
  ZARNOPT_TLSAUTH_USERNAME = 10204,
  ZARNOPT_TLSAUTH_PASSWORD = 10205,
  ZARNOPT_TLSAUTH_TYPE = 10206,
  ZARNOPT_TRANSFER_ENCODING = 207,
  ZARNOPT_GSSAPI_DELEGATION = 210,
  ZARNOPT_DNS_SERVERS = 10211,
  ZARNOPT_TCP_KEEPALIVE = 213,
  ZARNOPT_TCP_KEEPIDLE = 214,
  ZARNOPT_TCP_KEEPINTVL = 215,
  ZARNOPT_SSL_OPTIONS = 216,
  ZARNOPT_MAIL_AUTH = 10217,
  ZARNOPT_SASL_IR = 218,
  ZARNOPT_XFERINFOFUNCTION = 20219,
  ZARNOPT_XOAUTH2_BEARER = 10220,
  ZARNOPT_DNS_INTERFACE = 10221,
  ZARNOPT_DNS_LOCAL_IP4 = 10222,
  ZARNOPT_DNS_LOCAL_IP6 = 10223,
  ZARNOPT_LOGIN_OPTIONS = 10224,
  ZARNOPT_SSL_ENABLE_NPN = 225,
  ZARNOPT_SSL_ENABLE_ALPN = 226,
  ZARNOPT_EXPECT_100_TIMEOUT_MS = 227,
  ZARNOPT_PROXYHEADER = 10228,
  ZARNOPT_HEADEROPT = 229,
  ZARNOPT_LASTENTRY
} ZARNoption;

/* Aliases kept for programs written against the older spellings. */
#define ZARNOPT_WRITEHEADER ZARNOPT_HEADERDATA
#define ZARNOPT_FILE ZARNOPT_WRITEDATA
#define ZARNOPT_INFILE ZARNOPT_READDATA
#define ZARNOPT_ENCODING ZARNOPT_ACCEPT_ENCODING
#define ZARNOPT_PROGRESSDATA ZARNOPT_XFERINFODATA

/* ---------------------------------------------------------- option values */

#define ZARNPROXY_HTTP 0
#define ZARNPROXY_HTTP_1_0 1
#define ZARNPROXY_SOCKS4 4
#define ZARNPROXY_SOCKS5 5
#define ZARNPROXY_SOCKS4A 6
#define ZARNPROXY_SOCKS5_HOSTNAME 7

/* Authentication methods for ZARNOPT_HTTPAUTH and ZARNOPT_PROXYAUTH; the
   values are unsigned long, which those long options take unchanged. */
#define ZARNAUTH_NONE 0UL
#define ZARNAUTH_BASIC (1UL << 0)
#define ZARNAUTH_DIGEST (1UL << 1)
#define ZARNAUTH_GSSNEGOTIATE (1UL << 2)
#define ZARNAUTH_NTLM (1UL << 3)
#define ZARNAUTH_DIGEST_IE (1UL << 4)
#define ZARNAUTH_NTLM_WB (1UL << 5)
#define ZARNAUTH_BEARER (1UL << 6)
#define ZARNAUTH_ONLY (1UL << 31)
#define ZARNAUTH_ANY (~ZARNAUTH_DIGEST_IE)
#define ZARNAUTH_ANYSAFE (~(ZARNAUTH_BASIC | ZARNAUTH_DIGEST_IE))

enum {
  ZARN_HTTP_VERSION_NONE = 0,
  ZARN_HTTP_VERSION_1_0 = 1,
  ZARN_HTTP_VERSION_1_1 = 2,
  ZARN_HTTP_VERSION_2_0 = 3,
  /* HTTP/2 over cleartext from the first byte, without the upgrade dance */
  ZARN_HTTP_VERSION_2_PRIOR_KNOWLEDGE = 5
};

enum {
  ZARN_SSLVERSION_DEFAULT = 0,
  ZARN_SSLVERSION_TLSv1 = 1,
  ZARN_SSLVERSION_SSLv2 = 2,
  ZARN_SSLVERSION_SSLv3 = 3,
  ZARN_SSLVERSION_TLSv1_0 = 4,
  ZARN_SSLVERSION_TLSv1_1 = 5,
  ZARN_SSLVERSION_TLSv1_2 = 6,
  ZARN_SSLVERSION_TLSv1_3 = 7
};

enum {
  ZARN_TIMECOND_NONE = 0,
  ZARN_TIMECOND_IFMODSINCE = 1,
  ZARN_TIMECOND_IFUNMODSINCE = 2,
  ZARN_TIMECOND_LASTMOD = 3
};

enum { ZARNFTPSSL_CCC_NONE = 0, ZARNFTPSSL_CCC_PASSIVE = 1, ZARNFTPSSL_CCC_ACTIVE = 2 };

enum { ZARNUSESSL_NONE = 0, ZARNUSESSL_TRY = 1, ZARNUSESSL_CONTROL = 2, ZARNUSESSL_ALL = 3 };

enum { ZARN_NETRC_IGNORED = 0, ZARN_NETRC_OPTIONAL = 1, ZARN_NETRC_REQUIRED = 2 };

enum { ZARNFTPMETHOD_DEFAULT = 0, ZARNFTPMETHOD_MULTICWD = 1, ZARNFTPMETHOD_NOCWD = 2,
       ZARNFTPMETHOD_SINGLECWD = 3 };

#define ZARN_IPRESOLVE_WHATEVER 0
#define ZARN_IPRESOLVE_V4 1
#define ZARN_IPRESOLVE_V6 2

#define ZARN_REDIR_POST_301 1
#define ZARN_REDIR_POST_302 2
#define ZARN_REDIR_POST_303 4
#define ZARN_REDIR_POST_ALL 7

#define ZARNSSLOPT_ALLOW_BEAST (1 << 0)

#define ZARNHEADER_UNIFIED 0
#define ZARNHEADER_SEPARATE 1

#define ZARNGSSAPI_DELEGATION_NONE 0
#define ZARNGSSAPI_DELEGATION_POLICY_FLAG 1
#define ZARNGSSAPI_DELEGATION_FLAG 2

/* SSH login methods, for ZARNOPT_SSH_AUTH_TYPES. */
#define ZARNSSH_AUTH_ANY (~0)
#define ZARNSSH_AUTH_NONE 0
#define ZARNSSH_AUTH_PUBLICKEY (1 << 0)
#define ZARNSSH_AUTH_PASSWORD (1 << 1)
#define ZARNSSH_AUTH_HOST (1 << 2)
#define ZARNSSH_AUTH_KEYBOARD (1 << 3)
#define ZARNSSH_AUTH_DEFAULT ZARNSSH_AUTH_ANY

/* Protocol bits, for ZARNOPT_PROTOCOLS and ZARNOPT_REDIR_PROTOCOLS. */
#define ZARNPROTO_HTTP (1 << 0)
#define ZARNPROTO_HTTPS (1 << 1)
#define ZARNPROTO_FTP (1 << 2)
#define ZARNPROTO_FTPS (1 << 3)
#define ZARNPROTO_SCP (1 << 4)
#define ZARNPROTO_SFTP (1 << 5)
#define ZARNPROTO_TELNET (1 << 6)
#define ZARNPROTO_LDAP (1 << 7)
#define ZARNPROTO_LDAPS (1 << 8)
#define ZARNPROTO_DICT (1 << 9)
#define ZARNPROTO_FILE (1 << 10)
#define ZARNPROTO_TFTP (1 << 11)
#define ZARNPROTO_IMAP (1 << 12)
#define ZARNPROTO_IMAPS (1 << 13)
#define ZARNPROTO_POP3 (1 << 14)
#define ZARNPROTO_POP3S (1 << 15)
#define ZARNPROTO_SMTP (1 << 16)
#define ZARNPROTO_SMTPS (1 << 17)
#define ZARNPROTO_RTSP (1 << 18)
#define ZARNPROTO_RTMP (1 << 19)
#define ZARNPROTO_GOPHER (1 << 25)
#define ZARNPROTO_ALL (~0)

/* ------------------------------------------------------------- callbacks */

#define ZARN_READFUNC_ABORT 0x10000000
#define ZARN_READFUNC_PAUSE 0x10000001
#define ZARN_WRITEFUNC_PAUSE 0x10000001

#define ZARNPAUSE_RECV (1 << 0)
#define ZARNPAUSE_RECV_CONT 0
#define ZARNPAUSE_SEND (1 << 2)
#define ZARNPAUSE_SEND_CONT 0
#define ZARNPAUSE_ALL (ZARNPAUSE_RECV | ZARNPAUSE_SEND)
#define ZARNPAUSE_CONT (ZARNPAUSE_RECV_CONT | ZARNPAUSE_SEND_CONT)

#define ZARN_SEEKFUNC_OK 0
#define ZARN_SEEKFUNC_FAIL 1
#define ZARN_SEEKFUNC_CANTSEEK 2

/* Every callback runs on the performing thread, inside zarn_easy_perform,
   and must return normally (see the rules at the top of this file).
   Buffers handed to a callback are valid only during that call. */

/* Body and header data: size * nitems bytes at buffer, not terminated.
   Return the number taken; anything else ends the transfer with
   ZARNE_WRITE_ERROR, and ZARN_WRITEFUNC_PAUSE pauses receiving. */
typedef size_t (*zarn_write_callback)(char *buffer, size_t size, size_t nitems, void *userdata);
/* Upload data: fill at most size * nitems bytes; 0 means the end,
   ZARN_READFUNC_ABORT aborts and ZARN_READFUNC_PAUSE pauses sending. */
typedef size_t (*zarn_read_callback)(char *buffer, size_t size, size_t nitems, void *userdata);
/* Rewinds the upload (origin is SEEK_SET) when a request must be sent
   again; returns a ZARN_SEEKFUNC_* value. */
typedef int (*zarn_seek_callback)(void *userdata, zarn_off_t offset, int origin);
/* Progress, at least once a second while transferring; totals are 0 when
   unknown. A non-zero return aborts with ZARNE_ABORTED_BY_CALLBACK. */
typedef int (*zarn_xferinfo_callback)(void *userdata, zarn_off_t dltotal, zarn_off_t dlnow,
                                      zarn_off_t ultotal, zarn_off_t ulnow);

typedef enum {
  ZARNINFO_TEXT = 0,
  ZARNINFO_HEADER_IN = 1,
  ZARNINFO_HEADER_OUT = 2,
  ZARNINFO_DATA_IN = 3,
  ZARNINFO_DATA_OUT = 4,
  ZARNINFO_SSL_DATA_IN = 5,
  ZARNINFO_SSL_DATA_OUT = 6,
  ZARNINFO_END
} zarn_infotype;

/* Everything sent and received, and informational text; return 0. */
typedef int (*zarn_debug_callback)(ZARN *handle, zarn_infotype type, char *data, size_t size,
                                   void *userdata);

/* ------------------------------------------------------------ information */

#define ZARNINFO_STRING 0x100000
#define ZARNINFO_LONG 0x200000
#define ZARNINFO_DOUBLE 0x300000
#define ZARNINFO_SLIST 0x400000
#define ZARNINFO_SOCKET 0x500000
#define ZARNINFO_OFF_T 0x600000
#define ZARNINFO_MASK 0x0fffff
#define ZARNINFO_TYPEMASK 0xf00000

/* What zarn_easy_getinfo stores through its pointer argument, by the
   item's type bits: ZARNINFO_STRING a char * (owned by the handle, valid
   until the next perform, reset or cleanup; NULL when absent),
   ZARNINFO_LONG a long, ZARNINFO_DOUBLE a double, ZARNINFO_SOCKET a
   zarn_socket_t (ZARN_SOCKET_BAD when there is none), ZARNINFO_OFF_T a
   zarn_off_t (bytes, bytes per second, or microseconds for the _T times),
   ZARNINFO_SLIST a new struct zarn_slist * the caller frees with
   zarn_slist_free_all. Times are seconds from the start of the perform. */

typedef enum {
  ZARNINFO_NONE = 0,
  ZARNINFO_EFFECTIVE_URL = ZARNINFO_STRING + 1,
  ZARNINFO_RESPONSE_CODE = ZARNINFO_LONG + 2,
  ZARNINFO_TOTAL_TIME = ZARNINFO_DOUBLE + 3,
  ZARNINFO_NAMELOOKUP_TIME = ZARNINFO_DOUBLE + 4,
  ZARNINFO_CONNECT_TIME = ZARNINFO_DOUBLE + 5,
  ZARNINFO_PRETRANSFER_TIME = ZARNINFO_DOUBLE + 6,
  ZARNINFO_SIZE_UPLOAD = ZARNINFO_DOUBLE + 7,
  ZARNINFO_SIZE_DOWNLOAD = ZARNINFO_DOUBLE + 8,
  ZARNINFO_SPEED_DOWNLOAD = ZARNINFO_DOUBLE + 9,
  ZARNINFO_SPEED_UPLOAD = ZARNINFO_DOUBLE + 10,
  ZARNINFO_HEADER_SIZE = ZARNINFO_LONG + 11,
  ZARNINFO_REQUEST_SIZE = ZARNINFO_LONG + 12,
  ZARNINFO_SSL_VERIFYRESULT = ZARNINFO_LONG + 13,
  ZARNINFO_FILETIME = ZARNINFO_LONG + 14,
  ZARNINFO_CONTENT_LENGTH_DOWNLOAD = ZARNINFO_DOUBLE + 15,
  ZARNINFO_CONTENT_LENGTH_UPLOAD = ZARNINFO_DOUBLE + 16,
  ZARNINFO_STARTTRANSFER_TIME = ZARNINFO_DOUBLE + 17,
  ZARNINFO_CONTENT_TYPE = ZARNINFO_STRING + 18,
  ZARNINFO_REDIRECT_TIME = ZARNINFO_DOUBLE + 19,
  ZARNINFO_REDIRECT_COUNT = ZARNINFO_LONG + 20,
  ZARNINFO_PRIVATE = ZARNINFO_STRING + 21,
  ZARNINFO_HTTP_CONNECTCODE = ZARNINFO_LONG + 22,
  ZARNINFO_HTTPAUTH_AVAIL = ZARNINFO_LONG + 23,
  ZARNINFO_PROXYAUTH_AVAIL = ZARNINFO_LONG + 24,
  ZARNINFO_OS_ERRNO = ZARNINFO_LONG + 25,
  ZARNINFO_NUM_CONNECTS = ZARNINFO_LONG + 26,
  ZARNINFO_SSL_ENGINES = ZARNINFO_SLIST + 27,
  ZARNINFO_COOKIELIST = ZARNINFO_SLIST + 28,
  ZARNINFO_FTP_ENTRY_PATH = ZARNINFO_STRING + 30,
  ZARNINFO_REDIRECT_URL = ZARNINFO_STRING + 31,
  ZARNINFO_PRIMARY_IP = ZARNINFO_STRING + 32,
  ZARNINFO_APPCONNECT_TIME = ZARNINFO_DOUBLE + 33,
  ZARNINFO_CONDITION_UNMET = ZARNINFO_LONG + 35,
  ZARNINFO_PRIMARY_PORT = ZARNINFO_LONG + 40,
  ZARNINFO_LOCAL_IP = ZARNINFO_STRING + 41,
  ZARNINFO_LOCAL_PORT = ZARNINFO_LONG + 42,
  ZARNINFO_HSTS_LIST = ZARNINFO_SLIST + 45,  /* "host expiry [includeSubDomains]" lines */
  ZARNINFO_HTTP_VERSION = ZARNINFO_LONG + 46,
  /* Exact 64-bit forms of the double items above. */
  ZARNINFO_SIZE_UPLOAD_T = ZARNINFO_OFF_T + 47,
  ZARNINFO_SIZE_DOWNLOAD_T = ZARNINFO_OFF_T + 48,
  ZARNINFO_SPEED_DOWNLOAD_T = ZARNINFO_OFF_T + 49,
  ZARNINFO_SPEED_UPLOAD_T = ZARNINFO_OFF_T + 50,
  ZARNINFO_CONTENT_LENGTH_DOWNLOAD_T = ZARNINFO_OFF_T + 51, /* -1: unknown */
  ZARNINFO_CONTENT_LENGTH_UPLOAD_T = ZARNINFO_OFF_T + 52,   /* -1: unknown */
  ZARNINFO_TOTAL_TIME_T = ZARNINFO_OFF_T + 53,
  ZARNINFO_NAMELOOKUP_TIME_T = ZARNINFO_OFF_T + 54,
  ZARNINFO_CONNECT_TIME_T = ZARNINFO_OFF_T + 55,
  ZARNINFO_APPCONNECT_TIME_T = ZARNINFO_OFF_T + 56,
  ZARNINFO_PRETRANSFER_TIME_T = ZARNINFO_OFF_T + 57,
  ZARNINFO_STARTTRANSFER_TIME_T = ZARNINFO_OFF_T + 58,
  ZARNINFO_REDIRECT_TIME_T = ZARNINFO_OFF_T + 59,
  /* The connection a ZARNOPT_CONNECT_ONLY perform left, for the caller's
     poll(2) before zarn_easy_send and zarn_easy_recv; owned by the handle. */
  ZARNINFO_ACTIVESOCKET = ZARNINFO_SOCKET + 60,
  ZARNINFO_LASTONE = 60
} ZARNINFO;

/* ------------------------------------------------------------------ lists */

/* A singly linked list of texts, built with zarn_slist_append; every
   node and text belongs to the list and goes with zarn_slist_free_all. */
struct zarn_slist {
  char *data;
  struct zarn_slist *next;
};

/* ------------------------------------------------------------------ forms */

/* One part of a multipart form. Several files given for one part hang off
   `more`. The library owns every text in the chain (zarn_formadd copies
   even the PTR kinds); the chain goes with zarn_formfree, and a handle
   given it with ZARNOPT_HTTPPOST reads it at every perform. */
struct zarn_httppost {
  struct zarn_httppost *next;
  char *name;
  long namelength;
  char *contents;
  long contentslength;
  char *buffer;
  long bufferlength;
  char *contenttype;
  struct zarn_slist *contentheader;
  struct zarn_httppost *more;
  long flags;
  char *showfilename;
  void *userp;
};

/* zarn_httppost.flags */
#define ZARN_HTTPPOST_FILENAME (1 << 0)    /* contents name a file to upload */
#define ZARN_HTTPPOST_READFILE (1 << 1)    /* contents name a file whose data is the value */
#define ZARN_HTTPPOST_PTRNAME (1 << 2)
#define ZARN_HTTPPOST_PTRCONTENTS (1 << 3)
#define ZARN_HTTPPOST_BUFFER (1 << 4)
#define ZARN_HTTPPOST_PTRBUFFER (1 << 5)

typedef enum {
  ZARNFORM_NOTHING = 0,
  ZARNFORM_COPYNAME = 1,
  ZARNFORM_PTRNAME = 2,
  ZARNFORM_NAMELENGTH = 3,
  ZARNFORM_COPYCONTENTS = 4,
  ZARNFORM_PTRCONTENTS = 5,
  ZARNFORM_CONTENTSLENGTH = 6,
  ZARNFORM_FILECONTENT = 7,
  ZARNFORM_ARRAY = 8,
  ZARNFORM_OBSOLETE = 9,
  ZARNFORM_FILE = 10,
  ZARNFORM_BUFFER = 11,
  ZARNFORM_BUFFERPTR = 12,
  ZARNFORM_BUFFERLENGTH = 13,
  ZARNFORM_CONTENTTYPE = 14,
  ZARNFORM_CONTENTHEADER = 15,
  ZARNFORM_FILENAME = 16,
  ZARNFORM_END = 17,
  ZARNFORM_LASTENTRY
} ZARNformoption;

/* One pair of a ZARNFORM_ARRAY list; the list ends with ZARNFORM_END. */
struct zarn_forms {
  ZARNformoption option;
  const char *value;
};

typedef enum {
  ZARN_FORMADD_OK = 0,
  ZARN_FORMADD_MEMORY = 1,
  ZARN_FORMADD_OPTION_TWICE = 2,
  ZARN_FORMADD_NULL = 3,
  ZARN_FORMADD_UNKNOWN_OPTION = 4,
  ZARN_FORMADD_INCOMPLETE = 5,
  ZARN_FORMADD_ILLEGAL_ARRAY = 6,
  ZARN_FORMADD_DISABLED = 7,
  ZARN_FORMADD_LAST
} ZARNFORMcode;

/* ------------------------------------------------------ version information */

#define ZARN_VERSION_FIRST 0
#define ZARN_VERSION_SECOND 1
#define ZARN_VERSION_THIRD 2
#define ZARN_VERSION_FOURTH 3
#define ZARN_VERSION_NOW ZARN_VERSION_FOURTH

/* Feature bits of zarn_version_info_data.features. */
#define ZARN_VERSION_IPV6 (1 << 0)
#define ZARN_VERSION_KERBEROS4 (1 << 1)
#define ZARN_VERSION_SSL (1 << 2)
#define ZARN_VERSION_LIBZ (1 << 3)
#define ZARN_VERSION_NTLM (1 << 4)
#define ZARN_VERSION_GSSNEGOTIATE (1 << 5)
#define ZARN_VERSION_DEBUG (1 << 6)
#define ZARN_VERSION_ASYNCHDNS (1 << 7)
#define ZARN_VERSION_SPNEGO (1 << 8)
#define ZARN_VERSION_LARGEFILE (1 << 9)
#define ZARN_VERSION_IDN (1 << 10)
#define ZARN_VERSION_SSPI (1 << 11)
#define ZARN_VERSION_CONV (1 << 12)
#define ZARN_VERSION_TRACKMEMORY (1 << 13)
#define ZARN_VERSION_TLSAUTH_SRP (1 << 14)
#define ZARN_VERSION_NTLM_WB (1 << 15)
#define ZARN_VERSION_HTTP2 (1 << 16)
#define ZARN_VERSION_BROTLI (1 << 17)
#define ZARN_VERSION_ZSTD (1 << 18)

/* Returned by zarn_version_info: static, read-only, never freed. */
typedef struct {
  int age;                        /* layout of this record: ZARN_VERSION_NOW */
  const char *version;            /* "1.0.0" */
  unsigned int version_num;
  const char *host;               /* the build's host triple */
  int features;                   /* ZARN_VERSION_* bits of what really works */
  const char *ssl_version;        /* "OpenSSL/3.0.x" or NULL */
  long ssl_version_num;
  const char *libz_version;
  const char *const *protocols;   /* NULL-terminated scheme names */
  const char *ares;
  int ares_num;
  const char *libidn;
  int iconv_ver_num;
  const char *libssh_version;
} zarn_version_info_data;

#define ZARN_GLOBAL_SSL (1 << 0)
#define ZARN_GLOBAL_WIN32 (1 << 1)
#define ZARN_GLOBAL_ALL (ZARN_GLOBAL_SSL | ZARN_GLOBAL_WIN32)
#define ZARN_GLOBAL_NOTHING 0
#define ZARN_GLOBAL_DEFAULT ZARN_GLOBAL_ALL

/* Bytes of the buffer given with ZARNOPT_ERRORBUFFER; the library writes
   at most this many, terminator included. */
#define ZARN_ERROR_SIZE 256

/* ------------------------------------------------------------ entry points */

/* Process set-up: call before any other function; thread-safe and
   reference counted. flags: ZARN_GLOBAL_* (accepted, nothing to choose). */
ZARN_EXTERN ZARNcode zarn_global_init(long flags);
/* Undoes one zarn_global_init; the last one releases what init set up.
   Every handle must be cleaned up before. */
ZARN_EXTERN void zarn_global_cleanup(void);
/* "libzarn/1.0.0" and the versions of the libraries built with: static
   text, never freed. */
ZARN_EXTERN char *zarn_version(void);
/* What this build can do: a static record (see zarn_version_info_data). */
ZARN_EXTERN zarn_version_info_data *zarn_version_info(int age);

/* A new handle with every option at its default, or NULL when memory is
   short. Free it with zarn_easy_cleanup. */
ZARN_EXTERN ZARN *zarn_easy_init(void);
/* Stores one option; the third argument's type is the option's kind
   (see ZARNoption). Returns ZARNE_OK, ZARNE_UNKNOWN_OPTION for a number
   the library does not know, ZARNE_BAD_FUNCTION_ARGUMENT for a value out
   of range, ZARNE_NOT_BUILT_IN when the option asks for something this
   build cannot do, ZARNE_OUT_OF_MEMORY. */
/* From inside the handle's own callbacks every option is refused with
   ZARNE_RECURSIVE_API_CALL: the running transfer keeps the options it
   started with. */
ZARN_EXTERN ZARNcode zarn_easy_setopt(ZARN *handle, ZARNoption option, ...);
/* Runs one transfer of the URL set with ZARNOPT_URL, calling the
   callbacks on this thread, and returns its result. The handle keeps its
   options and caches afterwards. From inside its own callbacks it returns
   ZARNE_RECURSIVE_API_CALL. A C++ exception a callback throws is caught
   here: the transfer ends with ZARNE_CALLBACK_EXCEPTION and the handle
   can perform again (callbacks should still not throw). */
ZARN_EXTERN ZARNcode zarn_easy_perform(ZARN *handle);
/* Reads one item of the last transfer into the pointer passed third (its
   type follows the item, see ZARNINFO_STRING above). Returns
   ZARNE_UNKNOWN_OPTION for an item the library does not know and
   ZARNE_BAD_FUNCTION_ARGUMENT for a null handle or pointer. May be called
   from the handle's callbacks. */
ZARN_EXTERN ZARNcode zarn_easy_getinfo(ZARN *handle, ZARNINFO info, ...);
/* Closes the handle's connections, writes its cookie jar and frees it;
   NULL is ignored. Called from one of the handle's callbacks, it stops the
   transfer (no callback is called again; the perform returns
   ZARNE_ABORTED_BY_CALLBACK) and the handle is freed as the perform returns. */
ZARN_EXTERN void zarn_easy_cleanup(ZARN *handle);
/* Puts every option back to its default and forgets the last transfer;
   the caches stay. From inside the handle's own callbacks it does nothing:
   the running transfer keeps its options. */
ZARN_EXTERN void zarn_easy_reset(ZARN *handle);
/* Pauses or resumes the directions named by bitmask (ZARNPAUSE_*); 0
   resumes both. The one call that may come from another thread. */
ZARN_EXTERN ZARNcode zarn_easy_pause(ZARN *handle, int bitmask);
/* After a perform with ZARNOPT_CONNECT_ONLY, which only set the connection
   up (proxy tunnel and TLS included): send and receive raw bytes over it,
   without blocking. ZARNE_AGAIN means nothing could move now (wait with
   poll(2) on ZARNINFO_ACTIVESOCKET); *moved receives the bytes moved, and 0
   with ZARNE_OK from zarn_easy_recv means the peer closed. Without such a
   connection both return ZARNE_UNSUPPORTED_PROTOCOL. */
ZARN_EXTERN ZARNcode zarn_easy_send(ZARN *handle, const void *buffer, size_t length,
                                    size_t *moved);
ZARN_EXTERN ZARNcode zarn_easy_recv(ZARN *handle, void *buffer, size_t length, size_t *moved);
/* A fixed English text for the code: static, never freed. */
ZARN_EXTERN const char *zarn_easy_strerror(ZARNcode code);
/* Percent-encodes every byte but the unreserved ones of RFC 3986.
   length 0 means up to the NUL. Returns a new text (zarn_free) or NULL.
   The handle may be NULL. */
ZARN_EXTERN char *zarn_easy_escape(ZARN *handle, const char *text, int length);
/* Decodes %XX sequences; stores the length in *outlength when given.
   Returns a new NUL-terminated text (zarn_free) or NULL. */
ZARN_EXTERN char *zarn_easy_unescape(ZARN *handle, const char *text, int length, int *outlength);

/* Appends a copy of text. Returns the list's head (a new one when list is
   NULL), or NULL when memory is short, in which case list is untouched. */
ZARN_EXTERN struct zarn_slist *zarn_slist_append(struct zarn_slist *list, const char *text);
/* Frees every node and text; NULL is ignored. */
ZARN_EXTERN void zarn_slist_free_all(struct zarn_slist *list);

/* Adds one part to the form starting at *first, described by ZARNFORM_*
   option/value pairs ending with ZARNFORM_END. Texts are copied; on
   failure the form is left as it was. */
ZARN_EXTERN ZARNFORMcode zarn_formadd(struct zarn_httppost **first, struct zarn_httppost **last,
                                      ...);
/* Frees a whole form chain; NULL is ignored. No handle may still hold it
   in ZARNOPT_HTTPPOST when it performs next. */
ZARN_EXTERN void zarn_formfree(struct zarn_httppost *form);

/* Seconds since 1970 of a date in one of the HTTP formats, or -1. */
ZARN_EXTERN time_t zarn_getdate(const char *text, const time_t *now);
/* A copy of the environment variable (zarn_free), or NULL when unset. */
ZARN_EXTERN char *zarn_getenv(const char *name);
/* Non-zero when the texts are equal ignoring ASCII case; the second form
   compares at most max bytes. */
ZARN_EXTERN int zarn_strequal(const char *first, const char *second);
ZARN_EXTERN int zarn_strnequal(const char *first, const char *second, size_t max);
/* Frees what the library returned for the caller to free. */
ZARN_EXTERN void zarn_free(void *pointer);

/* The printf family, with the C99 length modifiers (z included) and
   "%1$s" positions; a NULL text for %s prints "(nil)". Return the bytes
   written, or -1 on a bad format. zarn_msnprintf and zarn_mvsnprintf
   return, as C99 snprintf, the length the whole text needs, however
   much of it fitted. The a forms return a new text (zarn_free) or NULL. */
ZARN_EXTERN int zarn_mprintf(const char *format, ...) ZARN_PRINTF_FORMAT(1, 2);
ZARN_EXTERN int zarn_mfprintf(FILE *stream, const char *format, ...) ZARN_PRINTF_FORMAT(2, 3);
ZARN_EXTERN int zarn_msprintf(char *buffer, const char *format, ...) ZARN_PRINTF_FORMAT(2, 3);
ZARN_EXTERN int zarn_msnprintf(char *buffer, size_t maxlength, const char *format, ...)
    ZARN_PRINTF_FORMAT(3, 4);
ZARN_EXTERN int zarn_mvprintf(const char *format, va_list args) ZARN_PRINTF_FORMAT(1, 0);
ZARN_EXTERN int zarn_mvfprintf(FILE *stream, const char *format, va_list args)
    ZARN_PRINTF_FORMAT(2, 0);
ZARN_EXTERN int zarn_mvsnprintf(char *buffer, size_t maxlength, const char *format, va_list args)
    ZARN_PRINTF_FORMAT(3, 0);
ZARN_EXTERN char *zarn_maprintf(const char *format, ...) ZARN_PRINTF_FORMAT(1, 2);
ZARN_EXTERN char *zarn_mvaprintf(const char *format, va_list args) ZARN_PRINTF_FORMAT(1, 0);

#ifdef __cplusplus
}
#endif

/* -------------------------------------------------- zarn_easy_setopt helps
 *
 * zarn_easy_setopt reads its third argument as the option's kind, so an
 * int given for a long option would be read with undefined upper bits.
 * Where the compiler allows it, the macro below widens every integer
 * narrower than long to long first; the function itself is unchanged (and
 * (zarn_easy_setopt)(...) calls it directly). ZARN_NO_SETOPT_MACRO turns
 * this off. With ZARN_TYPECHECK defined as well, a call whose option is a
 * constant does not compile when the value's type does not fit the
 * option: a long option given anything but long or unsigned long, a
 * pointer option given a number, a callback option given a function of
 * another type, a zarn_off_t option given something else. The error names
 * zarn_setopt_expects_long, _pointer, _callback or _off_t. (In C++ pass
 * nullptr, not NULL, for a pointer.)
 */
#if !defined(ZARN_NO_SETOPT_MACRO)

#if defined(__cplusplus) && __cplusplus >= 201103L
#include <type_traits>
namespace zarn_setopt_detail {
template <typename T>
struct is_narrow {
  static constexpr bool value =
      (std::is_integral<T>::value || std::is_enum<T>::value) && sizeof(T) < sizeof(long);
};
template <typename T>
inline typename std::enable_if<is_narrow<T>::value, long>::type widen(T value) {
  return static_cast<long>(value);
}
template <typename T>
inline typename std::enable_if<!is_narrow<T>::value, T>::type widen(T value) {
  return value;
}
#if defined(ZARN_TYPECHECK)
int zarn_setopt_expects_long();
int zarn_setopt_expects_pointer();
int zarn_setopt_expects_callback();
int zarn_setopt_expects_off_t();
template <typename T, typename F>
constexpr bool is_callback() {
  return std::is_same<T, F>::value || std::is_same<T, std::nullptr_t>::value;
}
template <typename T>
constexpr bool fits_callback(int option) {
  return option == ZARNOPT_WRITEFUNCTION || option == ZARNOPT_HEADERFUNCTION
             ? is_callback<T, zarn_write_callback>()
         : option == ZARNOPT_READFUNCTION ? is_callback<T, zarn_read_callback>()
         : option == ZARNOPT_SEEKFUNCTION ? is_callback<T, zarn_seek_callback>()
         : option == ZARNOPT_DEBUGFUNCTION ? is_callback<T, zarn_debug_callback>()
         : option == ZARNOPT_XFERINFOFUNCTION ? is_callback<T, zarn_xferinfo_callback>()
                                              : true;
}
/* Evaluated at compile time only; a mismatch reaches a function that is
   not constexpr, which is the error. */
template <typename T>
constexpr int check(int option) {
  return option < 0 ? 0
         : option < ZARNOPTTYPE_OBJECTPOINT
             ? (std::is_same<T, long>::value || std::is_same<T, unsigned long>::value
                    ? 0 : zarn_setopt_expects_long())
         : option < ZARNOPTTYPE_FUNCTIONPOINT
             ? (std::is_pointer<T>::value || std::is_same<T, std::nullptr_t>::value
                    ? 0 : zarn_setopt_expects_pointer())
         : option < ZARNOPTTYPE_OFF_T
             ? (fits_callback<T>(option) ? 0 : zarn_setopt_expects_callback())
             : (std::is_same<T, zarn_off_t>::value ? 0 : zarn_setopt_expects_off_t());
}
#endif
}  // namespace zarn_setopt_detail
#if defined(ZARN_TYPECHECK) && defined(__GNUC__)
#define zarn_easy_setopt(handle, option, arg)                                                \
  ((void)std::integral_constant<                                                             \
       int, ::zarn_setopt_detail::check<typename std::decay<decltype(arg)>::type>(          \
                __builtin_constant_p(option) ? static_cast<int>(option) : -1)>::value,       \
   zarn_easy_setopt(handle, option, ::zarn_setopt_detail::widen(arg)))
#else
#define zarn_easy_setopt(handle, option, value) \
  zarn_easy_setopt(handle, option, ::zarn_setopt_detail::widen(value))
#endif

#elif !defined(__cplusplus) && defined(__GNUC__)
#define ZARN_SETOPT_IS_(value, type) __builtin_types_compatible_p(__typeof__(value), type)
#define ZARN_SETOPT_NARROW_(value)                                                    \
  (ZARN_SETOPT_IS_(value, int) || ZARN_SETOPT_IS_(value, unsigned int) ||              \
   ZARN_SETOPT_IS_(value, short) || ZARN_SETOPT_IS_(value, unsigned short) ||          \
   ZARN_SETOPT_IS_(value, char) || ZARN_SETOPT_IS_(value, signed char) ||              \
   ZARN_SETOPT_IS_(value, unsigned char))
#define ZARN_SETOPT_WIDEN_(value) \
  __builtin_choose_expr(ZARN_SETOPT_NARROW_(value), (long)(value), (value))
#if defined(ZARN_TYPECHECK)
/* A bit-field of width -1 is the compile error; its name tells why. */
#define ZARN_SETOPT_REQUIRE_(option, condition, name)                                   \
  (void)sizeof(struct {                                                                \
    int name : __builtin_choose_expr(__builtin_constant_p(option), (condition), 1) ? 1 : -1; \
  })
#define ZARN_SETOPT_KIND_(option, kind) \
  ((int)(option) >= (kind) && (int)(option) < (kind) + 10000)
#define ZARN_SETOPT_CALLBACK_(value, type)                                              \
  (ZARN_SETOPT_IS_(value, type) || ZARN_SETOPT_IS_(value, __typeof__(*(type)0)) ||      \
   ZARN_SETOPT_IS_(value, void *))
#define ZARN_SETOPT_CALLBACK_FITS_(option, value)                                       \
  ((option) == ZARNOPT_WRITEFUNCTION || (option) == ZARNOPT_HEADERFUNCTION              \
       ? ZARN_SETOPT_CALLBACK_(value, zarn_write_callback)                              \
   : (option) == ZARNOPT_READFUNCTION ? ZARN_SETOPT_CALLBACK_(value, zarn_read_callback) \
   : (option) == ZARNOPT_SEEKFUNCTION ? ZARN_SETOPT_CALLBACK_(value, zarn_seek_callback) \
   : (option) == ZARNOPT_DEBUGFUNCTION ? ZARN_SETOPT_CALLBACK_(value, zarn_debug_callback) \
   : (option) == ZARNOPT_XFERINFOFUNCTION                                               \
       ? ZARN_SETOPT_CALLBACK_(value, zarn_xferinfo_callback) : 1)
#define zarn_easy_setopt(handle, option, value)                                          \
  (ZARN_SETOPT_REQUIRE_(option,                                                          \
                        !ZARN_SETOPT_KIND_(option, ZARNOPTTYPE_LONG) ||                  \
                            ZARN_SETOPT_IS_(value, long) ||                              \
                            ZARN_SETOPT_IS_(value, unsigned long),                       \
                        zarn_setopt_expects_long),                                       \
   ZARN_SETOPT_REQUIRE_(option,                                                          \
                        !ZARN_SETOPT_KIND_(option, ZARNOPTTYPE_OBJECTPOINT) ||           \
                            __builtin_classify_type(value) == 5 /* pointer */,           \
                        zarn_setopt_expects_pointer),                                    \
   ZARN_SETOPT_REQUIRE_(option,                                                          \
                        !ZARN_SETOPT_KIND_(option, ZARNOPTTYPE_FUNCTIONPOINT) ||         \
                            ZARN_SETOPT_CALLBACK_FITS_(option, value),                   \
                        zarn_setopt_expects_callback),                                   \
   ZARN_SETOPT_REQUIRE_(option,                                                          \
                        !ZARN_SETOPT_KIND_(option, ZARNOPTTYPE_OFF_T) ||                 \
                            ZARN_SETOPT_IS_(value, zarn_off_t),                          \
                        zarn_setopt_expects_off_t),                                      \
   zarn_easy_setopt(handle, option, ZARN_SETOPT_WIDEN_(value)))
#else
#define zarn_easy_setopt(handle, option, value) \
  zarn_easy_setopt(handle, option, ZARN_SETOPT_WIDEN_(value))
#endif

#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define zarn_easy_setopt(handle, option, value)                                          \
  zarn_easy_setopt(handle, option,                                                       \
                   _Generic((value), int: (long)(value), unsigned int: (long)(value),    \
                            short: (long)(value), unsigned short: (long)(value),         \
                            char: (long)(value), signed char: (long)(value),             \
                            unsigned char: (long)(value), default: (value)))
#endif

#endif /* !ZARN_NO_SETOPT_MACRO */

#include <zarn/multi.h>
#include <zarn/share.h>

#endif /* ZARN_ZARN_H */
