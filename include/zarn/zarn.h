/*
 * libzarn: the zarn transfer library.
 *
 * One public header, C linkage. A handle (ZARN) is a bag of options plus
 * caches; zarn_easy_perform runs one transfer through the callbacks.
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

#if defined(__GNUC__)
#define ZARN_EXTERN __attribute__((visibility("default")))
#else
#define ZARN_EXTERN
#endif

typedef struct Zarn_easy ZARN;
typedef int64_t zarn_off_t;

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
  ZARNE_LAST                       /* never returned; one past the last code */
} ZARNcode;

/* ---------------------------------------------------------------- options */

#define ZARNOPTTYPE_LONG 0
#define ZARNOPTTYPE_OBJECTPOINT 10000
#define ZARNOPTTYPE_FUNCTIONPOINT 20000
#define ZARNOPTTYPE_OFF_T 30000

/* The number's range tells the kind of value zarn_easy_setopt expects:
   below 10000 a long, then an object pointer, then a function pointer,
   and from 30000 a zarn_off_t. */
typedef enum {
  ZARNOPT_WRITEDATA = 10001,
  ZARNOPT_URL = 10002,
  ZARNOPT_PORT = 3,
  ZARNOPT_PROXY = 10004,
  ZARNOPT_USERPWD = 10005,
  ZARNOPT_PROXYUSERPWD = 10006,
  ZARNOPT_RANGE = 10007,
  ZARNOPT_READDATA = 10009,
  ZARNOPT_ERRORBUFFER = 10010,
  ZARNOPT_WRITEFUNCTION = 20011,
  ZARNOPT_READFUNCTION = 20012,
  ZARNOPT_TIMEOUT = 13,
  ZARNOPT_INFILESIZE = 14,
  ZARNOPT_POSTFIELDS = 10015,
  ZARNOPT_REFERER = 10016,
  ZARNOPT_FTPPORT = 10017,
  ZARNOPT_USERAGENT = 10018,
  ZARNOPT_LOW_SPEED_LIMIT = 19,
  ZARNOPT_LOW_SPEED_TIME = 20,
  ZARNOPT_RESUME_FROM = 21,
  ZARNOPT_COOKIE = 10022,
  ZARNOPT_HTTPHEADER = 10023,
  ZARNOPT_HTTPPOST = 10024,
  ZARNOPT_SSLCERT = 10025,
  ZARNOPT_KEYPASSWD = 10026,
  ZARNOPT_CRLF = 27,
  ZARNOPT_QUOTE = 10028,
  ZARNOPT_HEADERDATA = 10029,
  ZARNOPT_COOKIEFILE = 10031,
  ZARNOPT_SSLVERSION = 32,
  ZARNOPT_TIMECONDITION = 33,
  ZARNOPT_TIMEVALUE = 34,
  ZARNOPT_CUSTOMREQUEST = 10036,
  ZARNOPT_STDERR = 10037,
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
  ZARNOPT_XFERINFODATA = 10057,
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
  ZARNOPT_DEBUGDATA = 10095,
  ZARNOPT_COOKIESESSION = 96,
  ZARNOPT_CAPATH = 10097,
  ZARNOPT_BUFFERSIZE = 98,
  ZARNOPT_NOSIGNAL = 99,
  ZARNOPT_PROXYTYPE = 101,
  ZARNOPT_ACCEPT_ENCODING = 10102,
  ZARNOPT_PRIVATE = 10103,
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
  ZARNOPT_COOKIELIST = 10135,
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
  ZARNOPT_SEEKDATA = 10168,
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

#define ZARNAUTH_NONE ((unsigned long)0)
#define ZARNAUTH_BASIC (((unsigned long)1) << 0)
#define ZARNAUTH_DIGEST (((unsigned long)1) << 1)
#define ZARNAUTH_GSSNEGOTIATE (((unsigned long)1) << 2)
#define ZARNAUTH_NTLM (((unsigned long)1) << 3)
#define ZARNAUTH_DIGEST_IE (((unsigned long)1) << 4)
#define ZARNAUTH_NTLM_WB (((unsigned long)1) << 5)
#define ZARNAUTH_BEARER (((unsigned long)1) << 6)
#define ZARNAUTH_ONLY (((unsigned long)1) << 31)
#define ZARNAUTH_ANY (~ZARNAUTH_DIGEST_IE)
#define ZARNAUTH_ANYSAFE (~(ZARNAUTH_BASIC | ZARNAUTH_DIGEST_IE))

enum {
  ZARN_HTTP_VERSION_NONE = 0,
  ZARN_HTTP_VERSION_1_0 = 1,
  ZARN_HTTP_VERSION_1_1 = 2,
  ZARN_HTTP_VERSION_2_0 = 3
};

enum {
  ZARN_SSLVERSION_DEFAULT = 0,
  ZARN_SSLVERSION_TLSv1 = 1,
  ZARN_SSLVERSION_SSLv2 = 2,
  ZARN_SSLVERSION_SSLv3 = 3,
  ZARN_SSLVERSION_TLSv1_0 = 4,
  ZARN_SSLVERSION_TLSv1_1 = 5,
  ZARN_SSLVERSION_TLSv1_2 = 6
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

typedef size_t (*zarn_write_callback)(char *buffer, size_t size, size_t nitems, void *userdata);
typedef size_t (*zarn_read_callback)(char *buffer, size_t size, size_t nitems, void *userdata);
typedef int (*zarn_seek_callback)(void *userdata, zarn_off_t offset, int origin);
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

typedef int (*zarn_debug_callback)(ZARN *handle, zarn_infotype type, char *data, size_t size,
                                   void *userdata);

/* ------------------------------------------------------------ information */

#define ZARNINFO_STRING 0x100000
#define ZARNINFO_LONG 0x200000
#define ZARNINFO_DOUBLE 0x300000
#define ZARNINFO_SLIST 0x400000
#define ZARNINFO_MASK 0x0fffff
#define ZARNINFO_TYPEMASK 0xf00000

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
  ZARNINFO_HTTP_VERSION = ZARNINFO_LONG + 46,
  ZARNINFO_LASTONE = 46
} ZARNINFO;

/* ------------------------------------------------------------------ lists */

struct zarn_slist {
  char *data;
  struct zarn_slist *next;
};

/* ------------------------------------------------------------------ forms */

/* One part of a multipart form. Several files given for one part hang off
   `more`. The library owns every text in the chain. */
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

#define ZARN_ERROR_SIZE 256

/* ------------------------------------------------------------ entry points */

ZARN_EXTERN ZARNcode zarn_global_init(long flags);
ZARN_EXTERN void zarn_global_cleanup(void);
ZARN_EXTERN char *zarn_version(void);
ZARN_EXTERN zarn_version_info_data *zarn_version_info(int age);

ZARN_EXTERN ZARN *zarn_easy_init(void);
ZARN_EXTERN ZARNcode zarn_easy_setopt(ZARN *handle, ZARNoption option, ...);
ZARN_EXTERN ZARNcode zarn_easy_perform(ZARN *handle);
ZARN_EXTERN ZARNcode zarn_easy_getinfo(ZARN *handle, ZARNINFO info, ...);
ZARN_EXTERN void zarn_easy_cleanup(ZARN *handle);
ZARN_EXTERN void zarn_easy_reset(ZARN *handle);
ZARN_EXTERN ZARNcode zarn_easy_pause(ZARN *handle, int bitmask);
ZARN_EXTERN const char *zarn_easy_strerror(ZARNcode code);
ZARN_EXTERN char *zarn_easy_escape(ZARN *handle, const char *text, int length);
ZARN_EXTERN char *zarn_easy_unescape(ZARN *handle, const char *text, int length, int *outlength);

ZARN_EXTERN struct zarn_slist *zarn_slist_append(struct zarn_slist *list, const char *text);
ZARN_EXTERN void zarn_slist_free_all(struct zarn_slist *list);

ZARN_EXTERN ZARNFORMcode zarn_formadd(struct zarn_httppost **first, struct zarn_httppost **last,
                                      ...);
ZARN_EXTERN void zarn_formfree(struct zarn_httppost *form);

ZARN_EXTERN time_t zarn_getdate(const char *text, const time_t *now);
ZARN_EXTERN char *zarn_getenv(const char *name);
ZARN_EXTERN int zarn_strequal(const char *first, const char *second);
ZARN_EXTERN int zarn_strnequal(const char *first, const char *second, size_t max);
ZARN_EXTERN void zarn_free(void *pointer);

/* printf family; understands the C99 length modifiers, `z` included. */
ZARN_EXTERN int zarn_mprintf(const char *format, ...);
ZARN_EXTERN int zarn_mfprintf(FILE *stream, const char *format, ...);
ZARN_EXTERN int zarn_msprintf(char *buffer, const char *format, ...);
ZARN_EXTERN int zarn_msnprintf(char *buffer, size_t maxlength, const char *format, ...);
ZARN_EXTERN int zarn_mvprintf(const char *format, va_list args);
ZARN_EXTERN int zarn_mvfprintf(FILE *stream, const char *format, va_list args);
ZARN_EXTERN int zarn_mvsnprintf(char *buffer, size_t maxlength, const char *format, va_list args);
ZARN_EXTERN char *zarn_maprintf(const char *format, ...);
ZARN_EXTERN char *zarn_mvaprintf(const char *format, va_list args);

#ifdef __cplusplus
}
#endif

#include <zarn/multi.h>

#endif /* ZARN_ZARN_H */
