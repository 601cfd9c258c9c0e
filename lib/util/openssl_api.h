// OpenSSL, opened on first use. Binding libcrypto's thousands of symbols is
// most of the start-up of a process that links it, and plain HTTP, FILE and
// most other transfers never need it. Code that calls OpenSSL includes
// openssl_calls.h last, which routes the calls through this table; code
// that starts using OpenSSL (a TLS handshake, Digest or NTLM) checks
// openssl_ready() first. Every OpenSSL header libzarn uses is included here,
// before openssl_calls.h turns the function names into table entries, so
// that a later include of one of them changes nothing.
#pragma once

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED  // the engine interface is deprecated in 3.0
#endif
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <string>

// Every OpenSSL function libzarn calls.
#define ZARN_OPENSSL_FUNCTIONS(X) \
  X(ASN1_TIME_print) \
  X(BIO_ctrl) \
  X(BIO_free) \
  X(BIO_new) \
  X(BIO_s_mem) \
  X(CRYPTO_get_ex_new_index) \
  X(ENGINE_by_id) \
  X(ENGINE_finish) \
  X(ENGINE_free) \
  X(ENGINE_get_first) \
  X(ENGINE_get_id) \
  X(ENGINE_get_next) \
  X(ENGINE_init) \
  X(ENGINE_load_builtin_engines) \
  X(ENGINE_load_private_key) \
  X(ENGINE_set_default) \
  X(ERR_clear_error) \
  X(ERR_error_string_n) \
  X(ERR_get_error) \
  X(ERR_peek_error) \
  X(EVP_Digest) \
  X(EVP_MD_fetch) \
  X(EVP_MD_free) \
  X(EVP_PKEY_free) \
  X(EVP_md5) \
  X(EVP_sha256) \
  X(EVP_sha512_256) \
  X(HMAC) \
  X(OPENSSL_sk_num) \
  X(OPENSSL_sk_pop_free) \
  X(OPENSSL_sk_value) \
  X(OSSL_LIB_CTX_free) \
  X(OSSL_LIB_CTX_new) \
  X(OSSL_PROVIDER_load) \
  X(OSSL_PROVIDER_unload) \
  X(PKCS12_free) \
  X(PKCS12_parse) \
  X(RAND_bytes) \
  X(SSL_CIPHER_get_name) \
  X(SSL_CTX_check_private_key) \
  X(SSL_CTX_ctrl) \
  X(SSL_CTX_free) \
  X(SSL_CTX_get_cert_store) \
  X(SSL_CTX_load_verify_dir) \
  X(SSL_CTX_load_verify_file) \
  X(SSL_CTX_new) \
  X(SSL_CTX_sess_set_new_cb) \
  X(SSL_CTX_set_cipher_list) \
  X(SSL_CTX_set_ciphersuites) \
  X(SSL_CTX_set_default_passwd_cb) \
  X(SSL_CTX_set_default_passwd_cb_userdata) \
  X(SSL_CTX_set_default_read_buffer_len) \
  X(SSL_CTX_set_options) \
  X(SSL_CTX_set_security_level) \
  X(SSL_CTX_set_srp_password) \
  X(SSL_CTX_set_srp_username) \
  X(SSL_CTX_use_PrivateKey) \
  X(SSL_CTX_use_PrivateKey_file) \
  X(SSL_CTX_use_certificate) \
  X(SSL_CTX_use_certificate_chain_file) \
  X(SSL_CTX_use_certificate_file) \
  X(SSL_SESSION_dup) \
  X(SSL_SESSION_free) \
  X(SSL_get1_session) \
  X(SSL_connect) \
  X(SSL_ctrl) \
  X(SSL_free) \
  X(SSL_get0_alpn_selected) \
  X(SSL_get0_param) \
  X(SSL_get1_peer_certificate) \
  X(SSL_get_current_cipher) \
  X(SSL_get_error) \
  X(SSL_get_ex_data) \
  X(SSL_get_verify_result) \
  X(SSL_get_version) \
  X(SSL_has_pending) \
  X(SSL_new) \
  X(SSL_peek_ex) \
  X(SSL_pending) \
  X(SSL_read_ex) \
  X(SSL_session_reused) \
  X(SSL_set_alpn_protos) \
  X(SSL_set_ex_data) \
  X(SSL_set_fd) \
  X(SSL_set_msg_callback) \
  X(SSL_set_read_ahead) \
  X(SSL_set_session) \
  X(SSL_set_verify) \
  X(SSL_shutdown) \
  X(SSL_write_ex) \
  X(TLS_client_method) \
  X(X509V3_EXT_print) \
  X(X509_LOOKUP_file) \
  X(X509_NAME_print_ex) \
  X(X509_STORE_add_lookup) \
  X(X509_STORE_set_flags) \
  X(X509_VERIFY_PARAM_set1_host) \
  X(X509_VERIFY_PARAM_set1_ip_asc) \
  X(X509_VERIFY_PARAM_set_hostflags) \
  X(X509_check_host) \
  X(X509_check_ip_asc) \
  X(X509_free) \
  X(X509_get0_notAfter) \
  X(X509_get0_notBefore) \
  X(X509_get_ext) \
  X(X509_get_ext_by_NID) \
  X(X509_get_issuer_name) \
  X(X509_get_subject_name) \
  X(X509_load_crl_file) \
  X(X509_verify_cert_error_string) \
  X(d2i_PKCS12_fp)

namespace zarn {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // the engine functions
struct OpenSslApi {
#define ZARN_OPENSSL_SLOT(name) decltype(&::name) name = nullptr;
  ZARN_OPENSSL_FUNCTIONS(ZARN_OPENSSL_SLOT)
#undef ZARN_OPENSSL_SLOT
  std::string load_error;  // empty once every function is bound
};
#pragma GCC diagnostic pop

// The table, loading the library on the first call (thread-safe).
const OpenSslApi& openssl_api();

// Whether OpenSSL could be loaded; `why` says what failed when not.
bool openssl_ready(std::string& why);

}  // namespace zarn
