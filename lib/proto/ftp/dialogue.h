// One FTP transfer as the dialogue it is: connect or reuse the control
// connection, greet, secure, log in, find the entry path, run the quote
// commands, walk to the directory, move the data, say goodbye or keep the
// session for the next URL. Each step is one function; run() reads top to
// bottom in the order the commands go out.
#pragma once

#include <zarn/zarn.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/connector.h"
#include "net/line_channel.h"
#include "net/listener.h"
#include "proto/ftp/active_spec.h"
#include "proto/ftp/path.h"
#include "proto/ftp/reply.h"

namespace zarn {
class Transfer;
struct ProtocolHandler;
}  // namespace zarn

namespace zarn::ftp {

// What a logged-in control connection remembers between transfers.
class Session : public net::ConnectionState {
 public:
  explicit Session(net::Connection& control) : channel(control, ReplyReader::kDefaultMaxLine) {}
  net::LineChannel channel;        // the control connection's lines
  ReplyReader reader;
  std::string entry_path;          // from PWD; empty when the server did not say
  bool has_entry_path = false;
  std::vector<std::string> dirs;   // directory changes made since the entry path
  bool lost_track = false;         // the working directory is no longer known
  char type = 0;                   // the TYPE in force ('A' or 'I'); 0: none set
  bool control_tls = false;        // TLS on the control connection now
  bool data_protected = false;     // PROT P in force
  bool epsv_refused = false;
  // The TLS layer of the last protected data connection (or of the control
  // connection after CCC): its session is the freshest to resume, and
  // servers may take each session only once.
  std::unique_ptr<net::Filter> last_data_tls;
  bool eprt_refused = false;
};

struct Span {
  zarn_off_t first = 0;
  zarn_off_t length = -1;  // -1: to the end
};

class Dialogue {
 public:
  Dialogue(Transfer& t, const ProtocolHandler& handler) : t_(t), handler_(handler) {}
  Dialogue(const Dialogue&) = delete;
  Dialogue& operator=(const Dialogue&) = delete;
  ~Dialogue();

  ZARNcode run();

  // The goodbye on an idle cached control connection.
  static void say_goodbye(Transfer& t, net::Connection& conn);

 private:
  // --- the steps of run(), in order (session.cpp) ---
  ZARNcode read_target();
  ZARNcode read_credentials();
  ZARNcode connect_control();
  ZARNcode start_session();
  ZARNcode read_greeting();
  ZARNcode secure_control();
  ZARNcode login();
  ZARNcode send_password(const std::string& password);
  ZARNcode send_account();
  ZARNcode protect_data();
  ZARNcode read_entry_path();
  ZARNcode clear_control();
  ZARNcode return_to_entry();
  ZARNcode run_quotes(const std::vector<std::string>& commands);
  ZARNcode change_directories();
  ZARNcode change_directory(const std::string& dir);
  ZARNcode finish(ZARNcode result);

  // --- what moves (transfer.cpp) ---
  ZARNcode retrieve();
  ZARNcode check_time_condition(bool& go_on);
  ZARNcode ask_size(zarn_off_t& size);
  ZARNcode choose_span(zarn_off_t size, Span& span);
  ZARNcode send_file_headers(zarn_off_t size);
  ZARNcode store();
  ZARNcode resume_offset(zarn_off_t& offset);
  ZARNcode list();
  ZARNcode set_type(char type);
  ZARNcode receive_data(const Span& span, zarn_off_t expected, bool cut);
  ZARNcode send_data();

  // --- data connections (data.cpp) ---
  ZARNcode prepare_data(const std::string& command);
  ZARNcode send_pret(const std::string& command);
  ZARNcode open_passive();
  ZARNcode try_epsv(bool& done);
  ZARNcode try_pasv();
  std::string server_address() const;
  ZARNcode connect_data(const std::string& address, int port);
  ZARNcode open_active();
  ZARNcode listen_address(const ActiveSpec& spec, std::string& address);
  ZARNcode announce_active();
  ZARNcode accept_data();
  ZARNcode secure_data();
  void drain_data();
  void close_data();

  // --- the control channel (control.cpp) ---
  ZARNcode send(const std::string& command);
  ZARNcode read_reply(Reply& reply);
  ZARNcode command(const std::string& command, Reply& reply);
  ZARNcode refused(ZARNcode code, const std::string& command, const Reply& reply);

  Transfer& t_;
  const ProtocolHandler& handler_;
  net::Endpoint endpoint_;
  net::Route route_;               // outlives the lease, which points at it
  net::Lease lease_;
  Session* session_ = nullptr;
  RemotePath path_;
  std::string user_;
  std::string password_;
  int64_t modified_ = -1;          // from MDTM, seconds since 1970; -1: unknown
  bool tls_control_ = false;       // TLS on the control connection now
  bool want_tls_data_ = false;     // the data connections get TLS
  std::unique_ptr<net::Connection> data_;
  std::unique_ptr<net::Listener> listener_;
  bool reusable_ = true;           // the session may serve the next transfer
};

}  // namespace zarn::ftp
