// Options that shape an HTTP request: body, form, headers, cookies, method,
// version, response handling and server authentication.
#include <cstdio>
#include <cstring>

#include "cmdline/data_files.h"
#include "cmdline/formparse.h"
#include "cmdline/option_actions.h"
#include "cmdline/parsers.h"
#include "util/messages.h"
#include "util/utils.h"

namespace zarntool {

namespace {

// Joins one more part onto the request body with "&"; lengths, not text
// ends, decide what is copied, so binary parts survive.
void append_body_part(TransferSettings& s, const std::string& part) {
  // An empty first part still creates the body, so the part after it gets its "&": "" followed by
  // "a=1" gives "&a=1".
  if (!s.data) {
    s.data = part;
    s.data_size = static_cast<zarn_off_t>(part.size());
    return;
  }
  // The extra byte is for the "&". Joining "b=2" to "a=1" takes data_size from 3 to 3 + 3 + 1 = 7,
  // which keeps it equal to the length of the string.
  s.data->reserve(s.data->size() + part.size() + 1);
  s.data->push_back('&');
  s.data->append(part);
  s.data_size += static_cast<zarn_off_t>(part.size()) + 1;
}

// Leaves room at the end of `data` for a part read later, once the whole
// command line is known; `part_start` is where that part begins.
void defer_part(TransferSettings& s, const char* file, DataRead how, bool urlencode,
                size_t part_start) {
  // Callers must append their own part, even an empty one, before calling this: s.data has to
  // exist, and insert_at is simply its current end. Both offsets count bytes of the body as it
  // stands now, before any deferred content has been put in.
  PendingDataFile pending;
  pending.name = file;
  pending.text = how == DataRead::text;
  pending.urlencode = urlencode;
  pending.part_start = part_start;
  pending.insert_at = s.data->size();
  s.pending_data.push_back(std::move(pending));
}

// Shared by the text and the binary option, which differ only in `how`. A leading "@" makes the
// rest a file name; otherwise the argument itself is the part. A failed read returns before the
// body is touched.
ArgResult body(OptionCall& c, DataRead how) {
  std::string part;
  bool deferred = false;
  if (c.arg[0] == '@') {
    ArgResult result = read_data_file(c.settings, c.arg + 1, how, part, deferred);
    if (result != ARG_OK) return result;
  } else {
    part = c.arg;
  }
  append_body_part(c.settings, part);
  // The size is taken after the append, so part_start and insert_at come out equal: there is no
  // name in front of the content that will be inserted.
  if (deferred) defer_part(c.settings, c.arg + 1, how, false, c.settings.data->size());
  return ARG_OK;
}

// --json parts follow each other without a separator: together they are
// one JSON text.
ArgResult json(OptionCall& c) {
  std::string part;
  bool deferred = false;
  if (c.arg[0] == '@') {
    ArgResult result = read_data_file(c.settings, c.arg + 1, DataRead::bytes, part, deferred);
    if (result != ARG_OK) return result;
  } else {
    part = c.arg;
  }
  TransferSettings& s = c.settings;
  // Creates an empty body on first use, because the append below needs a string to work on. No "&"
  // is added, so '{"a":1,' followed by '"b":2}' becomes one object.
  if (!s.data) s.data.emplace();
  s.data->append(part);
  // The size is taken afresh from the whole string, which also counts parts that other body
  // options added earlier.
  s.data_size = static_cast<zarn_off_t>(s.data->size());
  s.json = 1;
  if (deferred) defer_part(s, c.arg + 1, DataRead::bytes, false, s.data->size());
  return ARG_OK;
}

ArgResult data(OptionCall& c) { return body(c, DataRead::text); }
ArgResult data_binary(OptionCall& c) { return body(c, DataRead::bytes); }

// Splits at the first "=", and looks for "@" only when there is no "=". So "n=v" encodes v, "n@f"
// encodes the content of file f, and "a@b=c" has the name "a@b" and the content "c". With neither
// character the whole argument is content without a name.
ArgResult data_urlencode(OptionCall& c) {
  const char* separator = strchr(c.arg, '=');
  if (!separator) separator = strchr(c.arg, '@');
  std::string name;
  std::string content;
  if (separator) {
    name.assign(c.arg, static_cast<size_t>(separator - c.arg));
    content = separator + 1;
  } else {
    content = c.arg;
  }
  // The name goes into the body as written; only the content is escaped. An empty name, as in
  // "=v", also drops the "=".
  const std::string prefix = name.empty() ? std::string() : name + "=";
  if (separator && *separator == '@') {
    // The file name needs its own copy because `content` is handed to the read as the place for
    // its result.
    const std::string file_name = content;
    bool deferred = false;
    ArgResult result =
        read_data_file(c.settings, file_name.c_str(), DataRead::bytes, content, deferred);
    if (result != ARG_OK) return result;
    if (deferred) {
      // The name is appended now and its content follows later, with urlencode set so that the
      // escaping is still to be done then.
      append_body_part(c.settings, prefix);
      TransferSettings& s = c.settings;
      // part_start is where the name begins and insert_at is where it ends. With the body "x=1"
      // and the prefix "n=", the body becomes "x=1&n=": part_start is 6 - 2 = 4 and insert_at is
      // 6.
      defer_part(s, file_name.c_str(), DataRead::bytes, true, s.data->size() - prefix.size());
      return ARG_OK;
    }
    if (content.empty()) {
      // Nothing read: the part is empty and the name goes with it.
      append_body_part(c.settings, std::string());
      return ARG_OK;
    }
  }
  // The length is passed along, so a NUL byte in a file's content does not end it early. The
  // result is a separate allocation: it is copied into `part` and then released with zarn_free.
  char* encoded = zarn_easy_escape(c.settings.handle, content.data(), static_cast<int>(content.size()));
  if (!encoded) return ARG_NO_MEMORY;
  std::string part = prefix + encoded;
  zarn_free(encoded);
  append_body_part(c.settings, part);
  return ARG_OK;
}

// Sets a flag and nothing else: body parts collected so far stay in s.data, and the request kind
// is not changed here.
ArgResult get(OptionCall& c) { c.settings.get = 1; return ARG_OK; }

// formparse gets the addresses of both ends of the form list so that it can extend it. Only after
// the part has parsed is the request claimed as a form post; a non-zero answer from either call
// becomes ARG_BAD_USE.
ArgResult form_part(OptionCall& c, bool literal) {
  TransferSettings& s = c.settings;
  if (formparse(s, c.arg, &s.form.first, &s.form.last, literal)) return ARG_BAD_USE;
  if (SetHTTPrequest(s, HTTPREQ_FORMPOST, s.request_kind)) return ARG_BAD_USE;
  return ARG_OK;
}

ArgResult form(OptionCall& c) { return form_part(c, false); }
ArgResult form_string(OptionCall& c) { return form_part(c, true); }

// Headers are appended to a list, so repeated options add up in command line order. Proxy headers
// have a list of their own.
ArgResult header(OptionCall& c) { return add2list(c.settings.header, c.arg); }
ArgResult proxy_header(OptionCall& c) { return add2list(c.settings.proxy_header, c.arg); }
ArgResult user_agent(OptionCall& c) { return copy_arg(c.settings.user_agent, c.arg); }

// Everything from ";auto" on is cut off: "page;auto" stores "page" and turns auto_referer on,
// while ";auto" alone stores an empty text. Each use sets both fields, so a later referer without
// the marker turns auto_referer off again.
ArgResult referer(OptionCall& c) {
  std::string text(c.arg);
  size_t automatic = text.find(";auto");
  c.settings.auto_referer = automatic != std::string::npos;
  if (automatic != std::string::npos) text.erase(automatic);
  c.settings.referer = std::move(text);
  return ARG_OK;
}

ArgResult request(OptionCall& c) { return copy_arg(c.settings.request, c.arg); }

// The negated form asks for HTTPREQ_GET instead of leaving the request kind alone. Both forms can
// be refused by SetHTTPrequest, which is reported as ARG_BAD_USE.
ArgResult head(OptionCall& c) {
  TransferSettings& s = c.settings;
  s.head = c.toggle;
  int kind = s.head ? HTTPREQ_HEAD : HTTPREQ_GET;
  return SetHTTPrequest(s, kind, s.request_kind) ? ARG_BAD_USE : ARG_OK;
}

ArgResult include(OptionCall& c) { c.settings.include = c.toggle; return ARG_OK; }
// The version options all write the same field, so the last one on the command line wins.
ArgResult http1_0(OptionCall& c) { c.settings.http_version = 1; return ARG_OK; }
ArgResult http1_1(OptionCall& c) { c.settings.http_version = 2; return ARG_OK; }
ArgResult http2(OptionCall& c) { c.settings.http_version = 3; return ARG_OK; }
ArgResult http2_prior_knowledge(OptionCall& c) {
  c.settings.http_version = ZARN_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
  return ARG_OK;
}

ArgResult compressed(OptionCall& c) {
  // Only switching on needs the library feature; switching off is accepted either way.
  if (c.toggle && !library_has(ZARN_VERSION_LIBZ)) return ARG_LIBRARY_LACKS;
  c.settings.compressed = c.toggle;
  return ARG_OK;
}

ArgResult tr_encoding(OptionCall& c) { c.settings.tr_encoding = c.toggle; return ARG_OK; }
ArgResult raw(OptionCall& c) { c.settings.raw = c.toggle; return ARG_OK; }
ArgResult post301(OptionCall& c) { c.settings.post301 = c.toggle; return ARG_OK; }
ArgResult post302(OptionCall& c) { c.settings.post302 = c.toggle; return ARG_OK; }
ArgResult post303(OptionCall& c) { c.settings.post303 = c.toggle; return ARG_OK; }
ArgResult ignore_content_length(OptionCall& c) {
  c.settings.ignore_content_length = c.toggle;
  return ARG_OK;
}
ArgResult fail(OptionCall& c) { c.settings.fail = c.toggle; return ARG_OK; }
ArgResult fail_with_body(OptionCall& c) { c.settings.fail_with_body = c.toggle; return ARG_OK; }

// The order of the tests matters. "@a=b" names the file "a=b" because "@" is looked at first,
// "a=b" is cookie text, and "jar" without "=" is a file name.
ArgResult cookie(OptionCall& c) {
  if (c.arg[0] == '@') return copy_arg(c.settings.cookie_file, c.arg + 1);
  if (strchr(c.arg, '=')) return copy_arg(c.settings.cookie, c.arg);
  return copy_arg(c.settings.cookie_file, c.arg);
}

ArgResult cookie_jar(OptionCall& c) { return copy_arg(c.settings.cookie_jar, c.arg); }
ArgResult hsts(OptionCall& c) { return copy_arg(c.settings.hsts_file, c.arg); }
ArgResult junk_session_cookies(OptionCall& c) {
  c.settings.junk_session_cookies = c.toggle;
  return ARG_OK;
}

// cleanarg overwrites the argument in place with blanks, so the copy has to be made first.
ArgResult user(OptionCall& c) {
  copy_arg(c.settings.user, c.arg);
  cleanarg(c.arg);
  return ARG_OK;
}

ArgResult login_options(OptionCall& c) { return copy_arg(c.settings.login_options, c.arg); }

// Sets or clears one server authentication bit; `feature` (when non-zero) is
// needed for setting it only.
ArgResult auth_bit(OptionCall& c, long bit, int feature) {
  if (!c.toggle) {
    c.settings.auth_type &= ~bit;
    return ARG_OK;
  }
  if (feature && !library_has(feature)) return ARG_LIBRARY_LACKS;
  c.settings.auth_type |= bit;
  return ARG_OK;
}

// Each of these options changes just its own bit, so they combine: starting from 0, basic and
// digest together give 1 | 2 = 3.
ArgResult basic(OptionCall& c) { return auth_bit(c, 1, 0); }
ArgResult digest(OptionCall& c) { return auth_bit(c, 2, 0); }
ArgResult negotiate(OptionCall& c) { return auth_bit(c, 4, ZARN_VERSION_GSSNEGOTIATE); }
ArgResult ntlm(OptionCall& c) { return auth_bit(c, 8, ZARN_VERSION_NTLM); }
ArgResult ntlm_wb(OptionCall& c) { return auth_bit(c, 32, ZARN_VERSION_NTLM_WB); }

ArgResult anyauth(OptionCall& c) {
  // Replaces whatever bits were chosen before. Later options still adjust it: switching basic off
  // afterwards gives -17 & ~1 = -18. The negated form changes nothing.
  if (c.toggle) c.settings.auth_type = -17;  // every method but bit 16
  return ARG_OK;
}

ArgResult delegation_level(OptionCall& c) {
  // An unknown word is not an error: delegation() warns and returns 0, the value for "none".
  c.settings.delegation = delegation(c.settings, c.arg);
  return ARG_OK;
}

ArgResult oauth2_bearer(OptionCall& c) { return copy_arg(c.settings.oauth2_bearer, c.arg); }
ArgResult netrc(OptionCall& c) { c.settings.netrc = c.toggle; return ARG_OK; }
ArgResult netrc_optional(OptionCall& c) { c.settings.netrc_optional = c.toggle; return ARG_OK; }
ArgResult netrc_file(OptionCall& c) { return copy_arg(c.settings.netrc_file, c.arg); }

// Pairs each option key with its handler. The handlers are local to this file, so a new one can be
// reached from outside only through a row here.
constexpr ActionRow kHttp[] = {
    {"d", data},           {"da", data},            {"db", data_binary},
    {"de", data_urlencode}, {"G", get},             {"F", form},
    {"Fs", form_string},   {"H", header},           {"Hp", proxy_header},
    {"A", user_agent},     {"e", referer},          {"X", request},
    {"I", head},           {"i", include},          {"0", http1_0},
    {"01", http1_1},       {"02", http2},           {"*j", compressed},
    {"*J", tr_encoding},   {"$#", raw},             {"$0", post301},
    {"$4", post302},       {"$I", post303},         {"$p", ignore_content_length},
    {"f", fail},           {"b", cookie},           {"c", cookie_jar},
    {"j", junk_session_cookies}, {"u", user},       {"Eo", login_options},
    {"*n", basic},         {"*k", digest},          {"*l", negotiate},
    {"*m", ntlm},          {"*M", ntlm_wb},         {"*o", anyauth},
    {"$G", delegation_level}, {"*B", oauth2_bearer}, {"n", netrc},
    {"no", netrc_optional}, {"ne", netrc_file},
    {"dj", json},          {"fb", fail_with_body},  {"03", http2_prior_knowledge},
    {"$O", hsts},
};

}  // namespace

// The span owns nothing; it views a table with static storage, so it stays valid for the whole
// run.
std::span<const ActionRow> http_actions() { return kHttp; }

}  // namespace zarntool
