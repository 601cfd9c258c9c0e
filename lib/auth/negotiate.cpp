/*
 * Runs the client side of a SPNEGO handshake through a GSS-API library that is loaded at run time.
 * The first step() imports the service name and produces the opening token; each later step()
 * decodes the server's token and feeds it to the same security context. Entry points are reached
 * through gss(), whose table is filled once per process and then only read. A failure in step() is
 * final for the object, and release() gives back the context and name it holds.
 */
#include "auth/negotiate.h"

#include "util/base64.h"
#include "util/strings.h"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

namespace zarn::auth {

namespace {

// The GSS-API library is loaded on first use: most runs never authenticate
// with Negotiate, and linking it pulls the whole Kerberos stack into every
// start-up.
constexpr const char* kGssLibrary = "libgssapi_krb5.so.2";

// Function pointers typed from the GSS-API header, so a call through the table is checked like a
// direct one. They may be used only while load_error is empty.
struct GssApi {
  decltype(&::gss_display_status) display_status = nullptr;
  decltype(&::gss_release_buffer) release_buffer = nullptr;
  decltype(&::gss_delete_sec_context) delete_sec_context = nullptr;
  decltype(&::gss_release_name) release_name = nullptr;
  decltype(&::gss_import_name) import_name = nullptr;
  decltype(&::gss_init_sec_context) init_sec_context = nullptr;
  std::string load_error;  // empty once every entry point is bound
};

// Looks up one entry point. On failure `error` takes the loader's message, or the symbol's name
// when there is none.
template <typename Fn>
bool bind(void* library, const char* name, Fn& slot, std::string& error) {
  slot = reinterpret_cast<Fn>(dlsym(library, name));
  if (slot) return true;
  const char* why = dlerror();
  error = std::string("Negotiate needs ") + kGssLibrary + ": " + (why ? why : name);
  return false;
}

GssApi load_gss_api() {
  GssApi api;
  // Kept open for the life of the process: contexts may outlive any handle.
  void* library = dlopen(kGssLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    api.load_error = std::string("Negotiate needs ") + kGssLibrary + ": " +
                     (why ? why : "cannot be loaded");
    return api;
  }
  std::string& e = api.load_error;
  // The && chain stops at the first missing symbol, so load_error describes that one.
  bool ok = bind(library, "gss_display_status", api.display_status, e) &&
            bind(library, "gss_release_buffer", api.release_buffer, e) &&
            bind(library, "gss_delete_sec_context", api.delete_sec_context, e) &&
            bind(library, "gss_release_name", api.release_name, e) &&
            bind(library, "gss_import_name", api.import_name, e) &&
            bind(library, "gss_init_sec_context", api.init_sec_context, e);
  // Pointers bound before the failure are stale after this; load_error, now set, makes step()
  // return before using them.
  if (!ok) dlclose(library);
  return api;
}

// call_once makes simultaneous first callers wait for a single load. A failed load is remembered
// too, and is not tried again in this process.
const GssApi& gss() {
  static std::once_flag once;
  static GssApi api;
  std::call_once(once, [] { api = load_gss_api(); });
  return api;
}

// 1.2.840.113554.1.2.1.4, the host-based service name form ("HTTP@host").
gss_OID_desc hostbased_service_name = {10,
                                       const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04")};

// SPNEGO, 1.3.6.1.5.5.2: lets the server choose Kerberos (or whatever it has).
gss_OID_desc spnego_mechanism = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

constexpr std::string_view kScheme = "Negotiate";

// Mutual authentication and replay detection are requested in every case. Delegation adds at most
// one flag, and any other value adds none.
OM_uint32 flags_for(long delegation) {
  OM_uint32 flags = GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG;
  if (delegation == ZARNGSSAPI_DELEGATION_POLICY_FLAG) flags |= GSS_C_DELEG_POLICY_FLAG;
  if (delegation == ZARNGSSAPI_DELEGATION_FLAG) flags |= GSS_C_DELEG_FLAG;
  return flags;
}

// Every message GSS-API has for one status code, joined by "; ".
std::string status_text(OM_uint32 code, int type) {
  std::string text;
  OM_uint32 message_context = 0;
  // display_status hands out one message per call and keeps its position in message_context; zero
  // means there are no more.
  do {
    OM_uint32 minor = 0;
    gss_buffer_desc message = GSS_C_EMPTY_BUFFER;
    OM_uint32 major = gss().display_status(&minor, code, type, GSS_C_NO_OID, &message_context,
                                         &message);
    if (GSS_ERROR(major)) break;
    // Some mechanisms count the terminating NUL in the length.
    std::string_view piece(static_cast<const char*>(message.value), message.length);
    while (!piece.empty() && (piece.back() == '\0' || piece.back() == ' ' ||
                              piece.back() == '\n'))
      piece.remove_suffix(1);
    if (!piece.empty()) {
      if (!text.empty()) text += "; ";
      text += piece;
    }
    gss().release_buffer(&minor, &message);
  } while (message_context != 0);
  return text;
}

// The major code gives the general reason, and the mechanism's own detail follows in parentheses
// when minor is nonzero and has text: "X failed: general (detail)".
std::string describe_failure(std::string_view what, OM_uint32 major, OM_uint32 minor) {
  std::string text = std::string(what) + " failed: " +
                     status_text(major, GSS_C_GSS_CODE);
  std::string detail = minor != 0 ? status_text(minor, GSS_C_MECH_CODE) : "";
  if (!detail.empty()) text += " (" + detail + ")";
  return text;
}

// Owns an output token GSS-API allocated.
struct OutputToken {
  gss_buffer_desc buffer = GSS_C_EMPTY_BUFFER;
  // Runs on every way out of step(), including the error returns after init_sec_context.
  ~OutputToken() {
    OM_uint32 minor = 0;
    if (buffer.value) gss().release_buffer(&minor, &buffer);
  }
};

}  // namespace

// Makes no GSS-API call, so creating a context does not load the library. Host "web1" gives the
// service "HTTP@web1".
NegotiateContext::NegotiateContext(std::string_view host, long delegation)
    : service_("HTTP@" + std::string(host)), request_flags_(flags_for(delegation)) {}

NegotiateContext::~NegotiateContext() { release(); }

// Can be called repeatedly, since both handles are reset and an empty one is skipped. A handle is
// only ever set after a successful load, so gss() is usable here.
void NegotiateContext::release() {
  OM_uint32 minor = 0;
  if (context_ != GSS_C_NO_CONTEXT) gss().delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
  if (target_ != GSS_C_NO_NAME) gss().release_name(&minor, &target_);
  context_ = GSS_C_NO_CONTEXT;
  target_ = GSS_C_NO_NAME;
}

// The name is passed by pointer and length without its NUL. target_ stays valid for all rounds,
// because only the first step() imports it.
bool NegotiateContext::import_target(std::string& error) {
  gss_buffer_desc name;
  name.value = service_.data();
  name.length = service_.size();
  OM_uint32 minor = 0;
  OM_uint32 major = gss().import_name(&minor, &name, &hostbased_service_name, &target_);
  if (GSS_ERROR(major)) {
    error = describe_failure("Negotiate: importing the service name " + service_, major, minor);
    return false;
  }
  return true;
}

ZARNcode NegotiateContext::step(std::string_view server_token_base64,
                                std::string& out_header_value, std::string& error) {
  out_header_value.clear();
  // Failure is sticky: a further call reports it again without touching GSS-API.
  if (failed_) {
    error = "Negotiate: the security context for " + service_ + " already failed";
    return ZARNE_LOGIN_DENIED;
  }
  // Must come before the first use of an entry point, as the pointers may be null.
  if (!gss().load_error.empty()) {
    failed_ = true;
    error = gss().load_error;
    return ZARNE_NOT_BUILT_IN;
  }
  std::string_view server_token = trim_line(server_token_base64);
  std::vector<unsigned char> input;
  if (started_) {
    // Once our token is out, a bare challenge means the server refused it.
    if (server_token.empty()) {
      failed_ = true;
      error = "Negotiate: the server at " + service_ + " rejected the credentials";
      return ZARNE_LOGIN_DENIED;
    }
    // Reached only with a nonempty token: an established context expects nothing more from the
    // server.
    if (complete_) {
      failed_ = true;
      error = "Negotiate: the server at " + service_ +
              " sent a token after the context was established";
      return ZARNE_LOGIN_DENIED;
    }
    if (!base64_decode(server_token, input)) {
      failed_ = true;
      error = "Negotiate: the server's token is not valid base64";
      return ZARNE_LOGIN_DENIED;
    }
  } else if (!import_target(error)) {
    failed_ = true;
    return ZARNE_LOGIN_DENIED;
  }

  gss_buffer_desc input_buffer;
  // The buffer borrows the storage of `input`, which therefore has to live until the call below
  // returns.
  input_buffer.value = input.data();
  input_buffer.length = input.size();
  OutputToken output;
  OM_uint32 minor = 0;
  OM_uint32 major = gss().init_sec_context(
      &minor, GSS_C_NO_CREDENTIAL, &context_, target_, &spnego_mechanism, request_flags_, 0,
      GSS_C_NO_CHANNEL_BINDINGS, started_ ? &input_buffer : GSS_C_NO_BUFFER, nullptr,
      &output.buffer, nullptr, nullptr);
  // Set after the call because its arguments depend on the old value: the opening round passes no
  // input buffer, later rounds pass the server's token.
  started_ = true;
  if (GSS_ERROR(major)) {
    failed_ = true;
    error = describe_failure("Negotiate: gss_init_sec_context for " + service_, major, minor);
    // Frees a context that may be half built; the destructor then finds nothing left to release.
    release();
    return ZARNE_LOGIN_DENIED;
  }
  // Completion and output are independent: the last round may establish the context and still
  // yield a token that has to be sent.
  complete_ = (major & GSS_S_CONTINUE_NEEDED) == 0;
  if (output.buffer.length > 0)
    out_header_value = std::string(kScheme) + " " +
                       base64_encode(output.buffer.value, output.buffer.length);
  else if (!complete_) {
    // No token while more rounds are expected would leave the exchange stuck, so it counts as a
    // failure. An empty output on a complete context is a normal end.
    failed_ = true;
    error = "Negotiate: GSS-API asked to continue without a token to send";
    return ZARNE_LOGIN_DENIED;
  }
  return ZARNE_OK;
}

}  // namespace zarn::auth
