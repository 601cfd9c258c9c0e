// What the request says: method, target, fields and body.
#include "core/transfer.h"
#include "proto/http/content_decoding.h"
#include "proto/http/cookie_engine.h"
#include "proto/http/exchange.h"
#include "codec/request_head.h"
#include "util/dates.h"
#include "util/strings.h"

namespace zarn::http {

namespace {

// Fields that carry credentials: never sent to another host after a
// redirect unless the caller trusts it.
bool is_credential_field(const std::string& line) {
  // Works on a raw header line from the caller; the name is compared without regard to case, so
  // "cookie: a=b" counts too.
  UserHeader h = classify_user_header(line);
  return iequals(h.name, "Authorization") || iequals(h.name, "Cookie");
}

// An upload that starts at the resume offset: a resend rewinds to the start
// of the data and skips to the offset again, so every request carries the
// same bytes.
class ResumedUpload : public BodySource {
 public:
  // The data must already stand at the offset when it is handed over: the constructor does not
  // skip, and rewind() relies on that as long as nothing was read.
  ResumedUpload(std::unique_ptr<BodySource> data, zarn_off_t offset)
      : data_(std::move(data)), offset_(offset) {}
  // No subtraction here: choose_body() has already taken the offset off the size it gave the inner
  // source.
  int64_t size() const override { return data_->size(); }
  ZARNcode read(Transfer& t, char* buffer, size_t capacity, size_t& got) override {
    ZARNcode rc = data_->read(t, buffer, capacity, got);
    if (rc == ZARNE_OK) read_any_ = read_any_ || got > 0;
    return rc;
  }
  ZARNcode rewind(Transfer& t) override {
    if (!read_any_) return ZARNE_OK;  // still at the offset
    if (ZARNcode rc = data_->rewind(t)) return rc;
    read_any_ = false;
    return t.skip_upload(offset_);
  }

 private:
  std::unique_ptr<BodySource> data_;
  zarn_off_t offset_;
  bool read_any_ = false;
};

}  // namespace

// The first request may carry credentials, and so may a redirect that stays on the host. After a
// move to another host it takes unrestricted_auth.
bool Exchange::credentials_allowed() const {
  return t_.round == 0 || !t_.redirect.other_host || t_.opts.unrestricted_auth;
}

// An address with colons gets brackets so that the port can be told apart: "::1" on 8080 with
// default 80 gives "[::1]:8080", while "example.com" on 80 stays bare.
std::string Exchange::host_field() const {
  std::string field = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  if (port_ != default_port_) field += ":" + std::to_string(port_);
  return field;
}

// Keeps two names apart: plan_.semantic drives body, redirect and resume decisions, while
// plan_.method is just the word put on the wire.
ZARNcode Exchange::choose_method() {
  const Options& o = t_.opts;
  if (o.nobody) {
    plan_.semantic = "HEAD";
  } else if (o.httppost || o.postfields || o.post) {
    plan_.semantic = "POST";
  } else if (o.upload) {
    plan_.semantic = "PUT";
  } else {
    plan_.semantic = "GET";
  }
  bool switched = false;
  if (t_.round > 0 && !t_.redirect.method.empty()) {
    // Compares with what the options alone would give. A POST sent as "PATCH" and redirected by
    // 302 becomes GET, so the custom word is dropped; after a 307 the method is still POST and
    // "PATCH" stays.
    switched = t_.redirect.method != plan_.semantic;
    plan_.semantic = t_.redirect.method;
  }
  // Follows the semantic, not the custom word; check_framing() reads it to know that a HEAD
  // response has no body whatever its length field says.
  plan_.expects_body = plan_.semantic != "HEAD";
  // A custom method names every request, except one a redirect turned into GET.
  plan_.method = o.customrequest && !switched ? *o.customrequest : plan_.semantic;
  plan_.version = o.http_version == ZARN_HTTP_VERSION_1_0 ? 10 : 11;
  return ZARNE_OK;
}

// Leaves plan_.body_bytes in one of three states that the authentication code depends on: an empty
// view for no body, a view of the bytes for postfields, and nullopt for a form or callback body
// that cannot be seen whole.
ZARNcode Exchange::choose_body(std::string& content_type) {
  const Options& o = t_.opts;
  bool carries_body = plan_.semantic == "POST" || plan_.semantic == "PUT";
  if (t_.round > 0 && !t_.redirect.send_body) carries_body = false;
  plan_.body_bytes = std::string_view();
  if (!carries_body) return ZARNE_OK;
  plan_.body_bytes = std::nullopt;
  if (plan_.semantic == "POST" && o.httppost) {
    if (ZARNcode rc = form_body(t_, o.httppost, plan_.body, content_type)) return rc;
  } else if (plan_.semantic == "POST" && o.postfields) {
    plan_.body = memory_body(*o.postfields);
    // This is a view into the option's own string, which therefore must stay unchanged while the
    // plan is in use.
    plan_.body_bytes = std::string_view(*o.postfields);
    content_type = "application/x-www-form-urlencoded";
  } else {
    int64_t size = o.infilesize;
    // With a size of 1000 and an offset of 400, 600 bytes remain. An offset past the end gives 0,
    // not a negative number, which would mean an unknown size.
    if (plan_.semantic == "PUT" && o.resume_from > 0 && size >= 0)
      size = std::max<int64_t>(0, size - o.resume_from);
    plan_.body = callback_body(size);
    if (plan_.semantic == "POST") content_type = "application/x-www-form-urlencoded";
    // An earlier request may have consumed the callback's data, so it is set back before a new
    // source is built on it.
    if (t_.round > 0 || auth_round_ > 0) {
      if (ZARNcode rc = t_.rewind_upload()) return rc;
    }
    // After the rewind above (a redirect or an authentication round) the
    // data starts from the beginning again: skip to the offset every time.
    if (plan_.semantic == "PUT" && o.resume_from > 0) {
      if (ZARNcode rc = t_.skip_upload(o.resume_from)) return rc;
      plan_.body = std::make_unique<ResumedUpload>(std::move(plan_.body), o.resume_from);
    }
    // Wrapped last, so the resume offset counts bytes of the caller's data before line ends are
    // converted.
    if (o.crlf) plan_.body = crlf_body(std::move(plan_.body));
  }
  std::optional<std::string> te = user_value(o.httpheader, "Transfer-Encoding");
  // An unknown size forces chunked encoding, and the caller can ask for it with a
  // Transfer-Encoding field even when the size is known.
  plan_.chunked = plan_.body->size() < 0 || (te && ifind(*te, "chunked") != std::string::npos);
  if (plan_.chunked && plan_.version == 10)
    return t_.failf(ZARNE_UPLOAD_FAILED,
                    "A body of unknown size needs chunked encoding, which HTTP/1.0 lacks");
  plan_.expect_continue = false;
  // Once the server has refused the expectation, it stays off for the resend. Otherwise the
  // caller's own Expect value decides, and without one a chunked or large body asks first.
  if (plan_.version == 11 && !expect_refused_) {
    std::optional<std::string> expect = user_value(o.httpheader, "Expect");
    if (expect)
      plan_.expect_continue = iequals(*expect, "100-continue");
    else
      plan_.expect_continue = plan_.chunked || plan_.body->size() > kExpectContinueThreshold;
  }
  return ZARNE_OK;
}

std::vector<HeaderLine> Exchange::builtin_headers(const std::string& content_type,
                                                  const std::string& target) {
  const Options& o = t_.opts;
  std::vector<HeaderLine> h;
  h.reserve(12);  // the most this function adds in practice
  h.push_back({"Host", host_field()});
  add_auth_fields(h, target);
  // A resume offset takes precedence over the range option: 400 gives "bytes=400-", open at the
  // end.
  if (o.resume_from > 0 && plan_.semantic != "PUT") {
    h.push_back({"Range", "bytes=" + std::to_string(o.resume_from) + "-"});
  } else if (o.range && !o.range->empty()) {
    h.push_back({"Range", "bytes=" + *o.range});
  }
  // The last byte is inclusive, so resuming at 400 of 1000 gives "bytes 400-999/1000". With an
  // unknown size there is no total to state and the field is left out.
  if (o.resume_from > 0 && plan_.semantic == "PUT" && o.infilesize > o.resume_from) {
    h.push_back({"Content-Range", "bytes " + std::to_string(o.resume_from) + "-" +
                                      std::to_string(o.infilesize - 1) + "/" +
                                      std::to_string(o.infilesize)});
  }
  if (o.useragent) h.push_back({"User-Agent", *o.useragent});
  h.push_back({"Accept", "*/*"});
  if (t_.round > 0 && o.autoreferer && !t_.redirect.from_url.empty())
    h.push_back({"Referer", t_.redirect.from_url});
  else if (o.referer)
    h.push_back({"Referer", *o.referer});
  std::string cookies = cookie_header_value(t_, host_, t_.url.path, tls_, credentials_allowed());
  if (!cookies.empty()) h.push_back({"Cookie", cookies});
  if (o.accept_encoding)
    h.push_back({"Accept-Encoding",
                 o.accept_encoding->empty() ? supported_encodings() : *o.accept_encoding});
  if (o.transfer_encoding && plan_.version == 11) {
    // TE applies to a single hop, so HTTP requires it to be named in Connection as well.
    h.push_back({"TE", "gzip"});
    h.push_back({"Connection", "TE"});
  }
  if (o.timecondition == ZARN_TIMECOND_IFMODSINCE)
    h.push_back({"If-Modified-Since", http_date(o.timevalue)});
  else if (o.timecondition == ZARN_TIMECOND_IFUNMODSINCE)
    h.push_back({"If-Unmodified-Since", http_date(o.timevalue)});
  else if (o.timecondition == ZARN_TIMECOND_LASTMOD)
    h.push_back({"Last-Modified", http_date(o.timevalue)});
  if (plan_.body) {
    if (!content_type.empty()) h.push_back({"Content-Type", content_type});
    if (plan_.chunked)
      h.push_back({"Transfer-Encoding", "chunked"});
    else
      h.push_back({"Content-Length", std::to_string(plan_.body->size())});
    if (plan_.expect_continue) h.push_back({"Expect", "100-continue"});
  } else if (plan_.semantic == "POST" || plan_.semantic == "PUT") {
    // Tells the server outright that no body follows, for instance when a redirect keeps POST but
    // drops the data.
    h.push_back({"Content-Length", "0"});
  }
  return h;
}

// The order matters: the body choice needs the method and version, and the fields need both. It
// runs again for each authentication round, since Authorization and Expect may change between
// rounds.
ZARNcode Exchange::plan_request() {
  if (ZARNcode rc = choose_method()) return rc;
  std::string content_type;
  if (ZARNcode rc = choose_body(content_type)) return rc;
  if (ZARNcode rc = check_body_signable()) return rc;
  // A copy, so that removing lines here leaves the caller's options whole for later requests.
  std::vector<std::string> user = t_.opts.httpheader;
  if (!credentials_allowed())
    std::erase_if(user, [](const std::string& line) { return is_credential_field(line); });
  // The caller's own Expect line has to go too, or the resend would ask for the same thing and get
  // the same 417.
  if (expect_refused_)
    std::erase_if(user, [](const std::string& line) {
      return iequals(classify_user_header(line).name, "Expect");
    });
  if (absolute_form() && t_.opts.headeropt == ZARNHEADER_SEPARATE)
    user.insert(user.end(), t_.opts.proxyheader.begin(), t_.opts.proxyheader.end());
  std::string target = t_.url.path_and_query();
  if (target.empty()) target = "/";
  if (absolute_form()) target = std::string(tls_ ? "https://" : "http://") + host_field() + target;
  std::vector<HeaderLine> builtin = builtin_headers(content_type, target);
  // A line break inside a value would start a new header line, so the request is refused before a
  // head is built.
  if (std::optional<std::string> field = find_line_break(plan_.method, builtin, user)) {
    return t_.failf(ZARNE_BAD_FUNCTION_ARGUMENT,
                    "Refusing to send a request: the %s%s holds a CR or LF byte", field->c_str(),
                    *field == "method" ? "" : " header");
  }
  plan_.head = build_request_head(plan_.method, target, plan_.version, builtin, user);
  t_.set_upload_total(plan_.body ? plan_.body->size() : -1);
  return ZARNE_OK;
}

}  // namespace zarn::http
