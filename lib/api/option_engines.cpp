#include "api/option_engines.h"

#include "easy/registry.h"

namespace zarn {

namespace {

constexpr long kFtp = ZARNPROTO_FTP | ZARNPROTO_FTPS;
constexpr long kSsh = ZARNPROTO_SCP | ZARNPROTO_SFTP;
constexpr long kSmtp = ZARNPROTO_SMTP | ZARNPROTO_SMTPS;
constexpr long kMail = kSmtp | ZARNPROTO_IMAP | ZARNPROTO_IMAPS | ZARNPROTO_POP3 | ZARNPROTO_POP3S;

struct EngineOption {
  ZARNoption option;
  long engines;        // ZARNPROTO_* bits of the engines that read it
  long default_value;  // a long option set to this asks for nothing
};

// Pointer options ask for nothing when NULL; long options when set to
// their default. Options that HTTP or FILE also read are not listed. An
// engine that starts reading one of these options adds its bit here.
constexpr EngineOption kEngineOptions[] = {
    {ZARNOPT_FTPPORT, kFtp, 0},
    {ZARNOPT_QUOTE, kFtp | ZARNPROTO_SFTP, 0},
    {ZARNOPT_POSTQUOTE, kFtp | ZARNPROTO_SFTP, 0},
    {ZARNOPT_PREQUOTE, kFtp | ZARNPROTO_SFTP, 0},
    {ZARNOPT_DIRLISTONLY, kFtp | ZARNPROTO_SFTP | ZARNPROTO_POP3 | ZARNPROTO_POP3S, 0},
    {ZARNOPT_TRANSFERTEXT, kFtp | ZARNPROTO_TFTP, 0},
    {ZARNOPT_KRBLEVEL, kFtp, 0},
    {ZARNOPT_FTP_USE_EPSV, kFtp, 1},
    {ZARNOPT_FTP_USE_EPRT, kFtp, 1},
    {ZARNOPT_FTP_USE_PRET, kFtp, 0},
    {ZARNOPT_FTP_CREATE_MISSING_DIRS, kFtp | ZARNPROTO_SFTP, 0},
    {ZARNOPT_FTP_SKIP_PASV_IP, kFtp, 0},
    {ZARNOPT_FTP_FILEMETHOD, kFtp, ZARNFTPMETHOD_DEFAULT},
    {ZARNOPT_FTP_SSL_CCC, kFtp, ZARNFTPSSL_CCC_NONE},
    {ZARNOPT_FTP_ACCOUNT, kFtp, 0},
    {ZARNOPT_FTP_ALTERNATIVE_TO_USER, kFtp, 0},
    {ZARNOPT_USE_SSL, kFtp | kMail | ZARNPROTO_LDAP, ZARNUSESSL_NONE},
    {ZARNOPT_SSH_AUTH_TYPES, kSsh, -1},
    {ZARNOPT_SSH_PUBLIC_KEYFILE, kSsh, 0},
    {ZARNOPT_SSH_PRIVATE_KEYFILE, kSsh, 0},
    {ZARNOPT_SSH_HOST_PUBLIC_KEY_MD5, kSsh, 0},
    {ZARNOPT_SSH_KNOWNHOSTS, kSsh, 0},
    {ZARNOPT_MAIL_FROM, kSmtp, 0},
    {ZARNOPT_MAIL_RCPT, kSmtp, 0},
    {ZARNOPT_MAIL_AUTH, kSmtp, 0},
    {ZARNOPT_SASL_IR, kMail, 0},
    {ZARNOPT_LOGIN_OPTIONS, kMail, 0},
    {ZARNOPT_TFTP_BLKSIZE, ZARNPROTO_TFTP, 512},
    {ZARNOPT_TELNETOPTIONS, ZARNPROTO_TELNET, 0},
};

long built_engines() {
  long bits = 0;
  for (const ProtocolHandler* const* h = builtin_handlers(); *h; ++h) bits |= (*h)->protocol_bit;
  return bits;
}

// Whether the value asks for anything, read from a copy of the list.
bool asks_for_something(const EngineOption& entry, va_list args) {
  va_list copy;
  va_copy(copy, args);
  bool asks;
  if (static_cast<int>(entry.option) < ZARNOPTTYPE_OBJECTPOINT)
    asks = va_arg(copy, long) != entry.default_value;
  else
    asks = va_arg(copy, void*) != nullptr;
  va_end(copy);
  return asks;
}

// Stores the default through the same path a caller's value took.
void restore_default(Options& options, ZARNoption option, ...) {
  va_list args;
  va_start(args, option);
  set_option(options, option, args);
  va_end(args);
}

// True when every engine that reads one of these options is built in: then
// no value can ask for something missing, and no option needs looking up.
bool every_engine_built() {
  const long built = built_engines();
  for (const EngineOption& entry : kEngineOptions)
    if (!(built & entry.engines)) return false;
  return true;
}

}  // namespace

ZARNcode refuse_unbuilt_option(Options& options, ZARNoption option, va_list args) {
  static const bool all_built = every_engine_built();
  if (all_built) return ZARNE_OK;
  for (const EngineOption& entry : kEngineOptions) {
    if (entry.option != option) continue;
    if ((built_engines() & entry.engines) || !asks_for_something(entry, args)) return ZARNE_OK;
    if (static_cast<int>(option) < ZARNOPTTYPE_OBJECTPOINT)
      restore_default(options, option, entry.default_value);
    else
      restore_default(options, option, static_cast<void*>(nullptr));
    return ZARNE_NOT_BUILT_IN;
  }
  return ZARNE_OK;
}

}  // namespace zarn
