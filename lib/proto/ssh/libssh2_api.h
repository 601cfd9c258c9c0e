// libssh2, opened on first use: SCP and SFTP are a small share of
// transfers, and a run that never touches them should not map the library.
// The engine's files include libssh2_calls.h last, which turns each
// function name into its entry of this table; they check libssh2_ready()
// before the first call.
#pragma once

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <string>

// Every libssh2 function the engines call.
#define ZARN_LIBSSH2_FUNCTIONS(X) \
  X(libssh2_channel_close) \
  X(libssh2_channel_free) \
  X(libssh2_channel_get_exit_status) \
  X(libssh2_channel_open_ex) \
  X(libssh2_channel_process_startup) \
  X(libssh2_channel_read_ex) \
  X(libssh2_channel_send_eof) \
  X(libssh2_channel_wait_closed) \
  X(libssh2_channel_wait_eof) \
  X(libssh2_channel_write_ex) \
  X(libssh2_hostkey_hash) \
  X(libssh2_init) \
  X(libssh2_session_block_directions) \
  X(libssh2_session_callback_set) \
  X(libssh2_session_disconnect_ex) \
  X(libssh2_session_free) \
  X(libssh2_session_handshake) \
  X(libssh2_session_hostkey) \
  X(libssh2_session_init_ex) \
  X(libssh2_session_last_errno) \
  X(libssh2_session_last_error) \
  X(libssh2_session_method_pref) \
  X(libssh2_session_methods) \
  X(libssh2_session_set_blocking) \
  X(libssh2_session_supported_algs) \
  X(libssh2_free) \
  X(libssh2_sftp_close_handle) \
  X(libssh2_sftp_fstat_ex) \
  X(libssh2_sftp_init) \
  X(libssh2_sftp_last_error) \
  X(libssh2_sftp_mkdir_ex) \
  X(libssh2_sftp_open_ex) \
  X(libssh2_sftp_read) \
  X(libssh2_sftp_readdir_ex) \
  X(libssh2_sftp_rename_ex) \
  X(libssh2_sftp_rmdir_ex) \
  X(libssh2_sftp_seek64) \
  X(libssh2_sftp_shutdown) \
  X(libssh2_sftp_stat_ex) \
  X(libssh2_sftp_statvfs) \
  X(libssh2_sftp_symlink_ex) \
  X(libssh2_sftp_unlink_ex) \
  X(libssh2_sftp_write) \
  X(libssh2_userauth_authenticated) \
  X(libssh2_userauth_keyboard_interactive_ex) \
  X(libssh2_userauth_list) \
  X(libssh2_userauth_password_ex) \
  X(libssh2_userauth_publickey_fromfile_ex) \
  X(libssh2_version)

namespace zarn::ssh {

struct Libssh2Api {
#define ZARN_LIBSSH2_SLOT(name) decltype(&::name) name = nullptr;
  ZARN_LIBSSH2_FUNCTIONS(ZARN_LIBSSH2_SLOT)
#undef ZARN_LIBSSH2_SLOT
  std::string load_error;  // why the library is unusable; empty when loaded
};

// Loads and initialises the library once per process.
const Libssh2Api& libssh2_api();

// True when libssh2 is usable; otherwise `why` names the reason.
bool libssh2_ready(std::string& why);

}  // namespace zarn::ssh
