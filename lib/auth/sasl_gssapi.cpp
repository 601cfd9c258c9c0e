/*
 * Logs in with Kerberos by trading tokens with the server until a GSS-API context stands, then
 * agreeing that no security layer is used on top. make_gssapi_client hands out a client only when
 * the library and its functions were loaded, so the client calls through the shared table without
 * null checks. Challenges go to init_step until the context is complete, and after that to
 * security_layer. The client holds the context and the target name between calls and frees them in
 * its destructor.
 */
#include "auth/sasl_gssapi.h"

#include "util/lazy_library.h"

#include <gssapi/gssapi.h>

#include <mutex>

namespace zarn::auth {

namespace {

// Function pointers filled in at run time. decltype only reads the signatures from the header, so
// this table does not make the program link against the library. The pointers may be called only
// while load_error is empty, since a failed load can leave some of them null.
struct GssApi {
  decltype(&::gss_import_name) import_name = nullptr;
  decltype(&::gss_release_name) release_name = nullptr;
  decltype(&::gss_init_sec_context) init_sec_context = nullptr;
  decltype(&::gss_delete_sec_context) delete_sec_context = nullptr;
  decltype(&::gss_release_buffer) release_buffer = nullptr;
  decltype(&::gss_display_status) display_status = nullptr;
  decltype(&::gss_wrap) wrap = nullptr;
  decltype(&::gss_unwrap) unwrap = nullptr;
  std::string load_error;
};

GssApi load_gss_api() {
  GssApi api;
  // Static, so the library object outlives this call and the pointers copied into api can be used
  // later.
  static LazyLibrary library("libgssapi_krb5.so.2");
  // The chain stops at the first failure, which leaves the pointers after it null.
  bool ok = library.open() && library.bind("gss_import_name", api.import_name) &&
            library.bind("gss_release_name", api.release_name) &&
            library.bind("gss_init_sec_context", api.init_sec_context) &&
            library.bind("gss_delete_sec_context", api.delete_sec_context) &&
            library.bind("gss_release_buffer", api.release_buffer) &&
            library.bind("gss_display_status", api.display_status) && library.bind("gss_wrap", api.wrap) &&
            library.bind("gss_unwrap", api.unwrap);
  // The fixed prefix keeps load_error non-empty on failure even when the library reports no text
  // of its own; callers test nothing else.
  if (!ok) api.load_error = "GSSAPI needs libgssapi_krb5.so.2: " + (library.error().empty() ? std::string("a symbol is missing") : library.error());
  return api;
}

const GssApi& gss() {
  static std::once_flag once;
  static GssApi api;
  // Threads that arrive together wait for one load. A failed load is kept as well, so later
  // callers get the same error without another try.
  std::call_once(once, [] { api = load_gss_api(); });
  return api;
}

// 1.2.840.113554.1.2.1.4: "service@host" names.
gss_OID_desc hostbased_service = {10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04")};
// 1.2.840.113554.1.2.2: Kerberos 5 itself (SASL GSSAPI does not negotiate).
gss_OID_desc kerberos5 = {9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};

// Joins the messages for the major code and then those for the minor code into one line, separated
// by "; ".
std::string status_text(OM_uint32 major, OM_uint32 minor) {
  std::string out;
  for (auto [code, type] : {std::pair{major, GSS_C_GSS_CODE}, std::pair{minor, GSS_C_MECH_CODE}}) {
    OM_uint32 context = 0, ignored = 0;
    // One code can have several messages: each call yields one and leaves context nonzero while
    // more remain, so context starts at zero for each code and is handed back untouched.
    do {
      gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
      if (gss().display_status(&ignored, code, type, GSS_C_NO_OID, &context, &text) != GSS_S_COMPLETE) break;
      if (!out.empty()) out += "; ";
      out.append(static_cast<const char*>(text.value), text.length);
      gss().release_buffer(&ignored, &text);
    } while (context != 0);
  }
  return out;
}

class GssapiClient final : public SaslClient {
 public:
  explicit GssapiClient(const SaslCredentials& c) : credentials_(c) {}
  ~GssapiClient() override {
    OM_uint32 minor = 0;
    // The handles are tested first, so a client destroyed before its first step makes no release
    // calls.
    if (context_ != GSS_C_NO_CONTEXT) gss().delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
    if (target_ != GSS_C_NO_NAME) gss().release_name(&minor, &target_);
  }
  // A copy would hold the same two handles and release them a second time.
  GssapiClient(const GssapiClient&) = delete;
  GssapiClient& operator=(const GssapiClient&) = delete;

  unsigned mechanism() const override { return kSaslGssapi; }

  std::optional<std::string> initial_response(std::string& error) override {
    std::string token;
    if (init_step({}, token, error) != ZARNE_OK) return std::nullopt;
    return token;
  }

  ZARNcode respond(std::string_view challenge, std::string& response, std::string& error) override {
    // The step that completes the context still sends its token through init_step; only the
    // challenge after it holds the security layer offer.
    if (!established_) return init_step(challenge, response, error);
    return security_layer(challenge, response, error);
  }

 private:
  ZARNcode init_step(std::string_view challenge, std::string& response, std::string& error) {
    OM_uint32 minor = 0;
    if (target_ == GSS_C_NO_NAME) {
      std::string service = credentials_.service + "@" + credentials_.host;
      gss_buffer_desc name{service.size(), service.data()};
      OM_uint32 major = gss().import_name(&minor, &name, &hostbased_service, &target_);
      if (GSS_ERROR(major)) {
        error = "GSSAPI: cannot name " + service + ": " + status_text(major, minor);
        return ZARNE_LOGIN_DENIED;
      }
    }
    gss_buffer_desc input{challenge.size(), const_cast<char*>(challenge.data())};
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    // The library creates the context on the first call and updates it through the same handle
    // afterwards. That first call gets no input token, so a challenge passed to respond before any
    // step was made is not read.
    OM_uint32 major = gss().init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &context_, target_, &kerberos5,
                                             GSS_C_MUTUAL_FLAG | GSS_C_INTEG_FLAG, 0, GSS_C_NO_CHANNEL_BINDINGS,
                                             started_ ? &input : GSS_C_NO_BUFFER, nullptr, &output, nullptr,
                                             nullptr);
    started_ = true;
    // The token must be copied out before its buffer is released. It may be empty, which is still
    // a valid response.
    response.assign(static_cast<const char*>(output.value), output.length);
    gss().release_buffer(&minor, &output);
    if (GSS_ERROR(major)) {
      error = "GSSAPI: " + status_text(major, minor);
      return ZARNE_LOGIN_DENIED;
    }
    // A result that is neither an error nor complete means another server token is needed, so the
    // next challenge comes back here.
    established_ = major == GSS_S_COMPLETE;
    return ZARNE_OK;
  }

  // The server's wrapped offer of security layers, answered with "none"
  // (the connection is protected by TLS or not at all) and the identity.
  ZARNcode security_layer(std::string_view challenge, std::string& response, std::string& error) {
    OM_uint32 minor = 0;
    gss_buffer_desc input{challenge.size(), const_cast<char*>(challenge.data())};
    gss_buffer_desc plain = GSS_C_EMPTY_BUFFER;
    OM_uint32 major = gss().unwrap(&minor, context_, &input, &plain, nullptr, nullptr);
    // Size and first byte are saved because the buffer is gone after the release; an empty message
    // gives 0 for the byte.
    size_t plain_size = plain.length;
    unsigned char layers = plain_size > 0 ? static_cast<const unsigned char*>(plain.value)[0] : 0;
    gss().release_buffer(&minor, &plain);
    // The offer is exactly four bytes: a bit mask of layers, then a three-byte maximum message
    // size.
    if (GSS_ERROR(major) || plain_size != 4) {
      error = "GSSAPI: the server's security layer message cannot be read";
      return ZARNE_WEIRD_SERVER_REPLY;
    }
    // Bit 1 stands for "no security layer": an offer of 7 includes it and goes on, an offer of 6
    // does not and ends the login.
    if (!(layers & 1)) {
      error = "GSSAPI: the server insists on a security layer this build does not offer";
      return ZARNE_LOGIN_DENIED;
    }
    // The explicit length keeps the three zero bytes, which would otherwise end the string. With
    // authzid "bob" the message is seven bytes: 1, 0, 0, 0, then the name.
    std::string answer("\x01\x00\x00\x00", 4);
    answer += credentials_.authzid;
    gss_buffer_desc message{answer.size(), answer.data()};
    gss_buffer_desc wrapped = GSS_C_EMPTY_BUFFER;
    major = gss().wrap(&minor, context_, 0, GSS_C_QOP_DEFAULT, &message, nullptr, &wrapped);
    response.assign(static_cast<const char*>(wrapped.value), wrapped.length);
    gss().release_buffer(&minor, &wrapped);
    if (GSS_ERROR(major)) {
      error = "GSSAPI: " + status_text(major, minor);
      return ZARNE_LOGIN_DENIED;
    }
    return ZARNE_OK;
  }

  SaslCredentials credentials_;
  gss_name_t target_ = GSS_C_NO_NAME;
  gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
  // Set at the first context call and not cleared again, so one object serves one login.
  bool started_ = false;
  bool established_ = false;
};

}  // namespace

std::unique_ptr<SaslClient> make_gssapi_client(const SaslCredentials& credentials, std::string& error) {
  // This check is what lets GssapiClient use the function table freely, so clients should be made
  // only here.
  if (!gss().load_error.empty()) {
    error = gss().load_error;
    return nullptr;
  }
  return std::make_unique<GssapiClient>(credentials);
}

}  // namespace zarn::auth
