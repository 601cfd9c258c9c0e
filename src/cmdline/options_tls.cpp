// TLS and SSH options: certificates, keys, trust, protocol versions, TLS on
// FTP, TLS-SRP, Kerberos levels and random sources.
#include <cstring>

#include "cmdline/option_actions.h"
#include "cmdline/parsers.h"
#include "util/messages.h"
#include "util/utils.h"

namespace zarntool {

namespace {

// An unset password means that none was given, which lets cert() keep one that was set earlier.
struct CertAndPassword {
  std::string cert;
  OptString password;
};

// "certificate[:password]"; a backslash protects a colon of the file name,
// and two backslashes stand for one.
CertAndPassword split_cert_argument(const char* arg) {
  // The first unprotected colon ends the file name and the rest is the password, further colons
  // included: "a\:b:p:q" gives the certificate "a:b" and the password "p:q".
  CertAndPassword result;
  const char* p = arg;
  for (; *p; ++p) {
    // A backslash before any other character is kept as it is, so "dir\file" passes unchanged.
    // Reading p[1] stays within the text because *p is not the terminator.
    if (*p == '\\' && (p[1] == '\\' || p[1] == ':')) {
      result.cert.push_back(p[1]);
      ++p;
    } else if (*p == ':') {
      // A trailing colon, as in "file:", counts as no password, not as an empty one.
      if (p[1]) result.password = std::string(p + 1);
      return result;
    } else {
      result.cert.push_back(*p);
    }
  }
  return result;
}

ArgResult cert(OptionCall& c) {
  TransferSettings& s = c.settings;
  // An empty argument removes the certificate but leaves the password alone.
  if (!*c.arg) {
    s.cert.reset();
  } else {
    CertAndPassword parts = split_cert_argument(c.arg);
    s.cert = std::move(parts.cert);
    // Overwrites the password only when this argument carries one, so a value from the separate
    // password option survives a plain file name.
    if (parts.password) s.pass = std::move(parts.password);
  }
  // The argument may contain the password, so it is blanked, and only after both parts have been
  // copied out of it.
  cleanarg(c.arg);
  return ARG_OK;
}

ArgResult cert_type(OptionCall& c) { return copy_arg(c.settings.cert_type, c.arg); }
ArgResult cacert(OptionCall& c) { return copy_arg(c.settings.cacert, c.arg); }
ArgResult capath(OptionCall& c) { return copy_arg(c.settings.capath, c.arg); }
ArgResult crlfile(OptionCall& c) { return copy_arg(c.settings.crlfile, c.arg); }
ArgResult key(OptionCall& c) { return copy_arg(c.settings.key, c.arg); }
ArgResult key_type(OptionCall& c) { return copy_arg(c.settings.key_type, c.arg); }

// The copy must come before cleanarg, which overwrites the argument itself.
ArgResult pass(OptionCall& c) {
  copy_arg(c.settings.pass, c.arg);
  cleanarg(c.arg);
  return ARG_OK;
}

ArgResult pubkey(OptionCall& c) { return copy_arg(c.settings.pubkey, c.arg); }

// The text is stored before its length is tested, so after ARG_BAD_USE the setting already holds
// the rejected value.
ArgResult hostpubmd5(OptionCall& c) {
  copy_arg(c.settings.hostpubmd5, c.arg);
  return strlen(c.arg) == 32 ? ARG_OK : ARG_BAD_USE;  // 32 hex digits of an MD5 sum
}

// The word "list" is stored like an engine name, but the ARG_ENGINES result tells the caller that
// a list was asked for.
ArgResult engine(OptionCall& c) {
  copy_arg(c.settings.engine, c.arg);
  return Zarn_raw_equal(c.arg, "list") ? ARG_ENGINES : ARG_OK;
}

ArgResult insecure(OptionCall& c) { c.settings.insecure = c.toggle; return ARG_OK; }
ArgResult random_file(OptionCall& c) { return copy_arg(c.settings.random_file, c.arg); }
ArgResult egd_file(OptionCall& c) { return copy_arg(c.settings.egd_file, c.arg); }

// All version options end here and write one field, so the last one given wins; they do not
// combine into a range.
ArgResult ssl_version(OptionCall& c, long version) {
  c.settings.ssl_version = version;
  return ARG_OK;
}

ArgResult tlsv1(OptionCall& c) { return ssl_version(c, 1); }
ArgResult tlsv1_0(OptionCall& c) { return ssl_version(c, 4); }
ArgResult tlsv1_1(OptionCall& c) { return ssl_version(c, 5); }
ArgResult tlsv1_2(OptionCall& c) { return ssl_version(c, 6); }
ArgResult tlsv1_3(OptionCall& c) { return ssl_version(c, ZARN_SSLVERSION_TLSv1_3); }
ArgResult sslv2(OptionCall& c) { return ssl_version(c, 2); }
ArgResult sslv3(OptionCall& c) { return ssl_version(c, 3); }

ArgResult ciphers(OptionCall& c) { return copy_arg(c.settings.ciphers, c.arg); }
// The setting is stored inverted: switching the option on writes 0 to no_sessionid and switching
// it off writes 1. The next two options work the same way.
ArgResult sessionid(OptionCall& c) { c.settings.no_sessionid = !c.toggle; return ARG_OK; }
ArgResult npn(OptionCall& c) { c.settings.no_npn = !c.toggle; return ARG_OK; }
ArgResult alpn(OptionCall& c) { c.settings.no_alpn = !c.toggle; return ARG_OK; }

ArgResult ssl_allow_beast(OptionCall& c) {
  // Without TLS in the library the option is ignored and still succeeds, unlike those that go
  // through tls_switch.
  if (library_has(ZARN_VERSION_SSL)) c.settings.ssl_allow_beast = c.toggle;
  return ARG_OK;
}

ArgResult tlsuser(OptionCall& c) {
  // The feature test comes first, so nothing is stored when the library lacks SRP.
  if (!library_has(ZARN_VERSION_TLSAUTH_SRP)) return ARG_LIBRARY_LACKS;
  return copy_arg(c.settings.tlsuser, c.arg);
}

ArgResult tlspassword(OptionCall& c) {
  if (!library_has(ZARN_VERSION_TLSAUTH_SRP)) return ARG_LIBRARY_LACKS;
  return copy_arg(c.settings.tlspassword, c.arg);
}

ArgResult tlsauthtype(OptionCall& c) {
  if (!library_has(ZARN_VERSION_TLSAUTH_SRP)) return ARG_LIBRARY_LACKS;
  copy_arg(c.settings.tlsauthtype, c.arg);
  // SRP is the one type accepted; any other word is reported as something the library lacks, after
  // it has been stored.
  return Zarn_raw_equal(c.arg, "SRP") ? ARG_OK : ARG_LIBRARY_LACKS;
}

ArgResult krb(OptionCall& c) {
  // Either of the two features is enough; the option is refused only when both are absent.
  if (!library_has(ZARN_VERSION_KERBEROS4) && !library_has(ZARN_VERSION_GSSNEGOTIATE))
    return ARG_LIBRARY_LACKS;
  return copy_arg(c.settings.krb, c.arg);
}

// A TLS switch whose plain form needs a library with TLS.
ArgResult tls_switch(OptionCall& c, int& field) {
  // The negated form passes without TLS in the library. `field` refers straight into the settings
  // and is left unchanged on refusal.
  if (c.toggle && !library_has(ZARN_VERSION_SSL)) return ARG_LIBRARY_LACKS;
  field = c.toggle;
  return ARG_OK;
}

ArgResult ssl(OptionCall& c) { return tls_switch(c, c.settings.ssl); }
ArgResult ssl_reqd(OptionCall& c) { return tls_switch(c, c.settings.ssl_reqd); }
ArgResult ftp_ssl_control(OptionCall& c) { return tls_switch(c, c.settings.ftp_ssl_control); }

ArgResult ftp_ssl_ccc(OptionCall& c) {
  c.settings.ftp_ssl_ccc = c.toggle;
  // Fills in a mode only when none has been chosen, so an earlier "active" (2) is not reset to 1.
  if (c.settings.ftp_ssl_ccc_mode == 0) c.settings.ftp_ssl_ccc_mode = 1;  // passive
  return ARG_OK;
}

// Choosing a mode also switches the feature on. An unknown word gives a warning and mode 1, so
// this handler does not fail.
ArgResult ftp_ssl_ccc_mode(OptionCall& c) {
  c.settings.ftp_ssl_ccc = 1;
  c.settings.ftp_ssl_ccc_mode = ftpcccmethod(c.settings, c.arg);
  return ARG_OK;
}

// Maps option keys to the handlers above, which are local to this file and reachable from outside
// only through these rows.
constexpr ActionRow kTls[] = {
    {"E", cert},          {"Eb", cert_type},     {"Ea", cacert},
    {"Eg", capath},       {"Ej", crlfile},       {"Ec", key},
    {"Ed", key_type},     {"Ee", pass},          {"Eh", pubkey},
    {"Ei", hostpubmd5},   {"Ef", engine},        {"k", insecure},
    {"*a", random_file},  {"*b", egd_file},      {"1", tlsv1},
    {"10", tlsv1_0},      {"11", tlsv1_1},       {"12", tlsv1_2},      {"13", tlsv1_3},
    {"2", sslv2},         {"3", sslv3},          {"*d", ciphers},
    {"$w", sessionid},    {"*G", npn},           {"*H", alpn},
    {"En", ssl_allow_beast}, {"Ek", tlsuser},    {"El", tlspassword},
    {"Em", tlsauthtype},  {"*x", krb},           {"$a", ssl},
    {"$v", ssl_reqd},     {"$x", ftp_ssl_control}, {"$y", ftp_ssl_ccc},
    {"$j", ftp_ssl_ccc_mode},
};

}  // namespace

// A view of static storage: the caller has nothing to free and may keep it.
std::span<const ActionRow> tls_actions() { return kTls; }

}  // namespace zarntool
