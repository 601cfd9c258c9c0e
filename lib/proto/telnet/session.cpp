/*
 * Turns the server's raw TELNET bytes into user data and protocol answers, one byte at a time.
 * receive() walks a state machine held in parse_, so a command cut between two calls resumes where
 * it stopped; finished option commands go to on_command() and finished subnegotiations to
 * on_subnegotiation(). Each option has two independent states, us_ for this end and him_ for the
 * server, and the same transition code serves both, told apart by the reply verbs passed in.
 * Answers are only appended to the caller's reply string, which the caller must send.
 */
#include "proto/telnet/session.h"

#include <utility>
#include <vector>

namespace zarn::telnet {

namespace {

// Longest subnegotiation kept; the rest of a longer one is dropped unread.
constexpr size_t kMaxSubnegotiation = 4096;

void append_command(std::string& out, uint8_t command, uint8_t option) {
  out += static_cast<char>(kIAC);
  out += static_cast<char>(command);
  out += static_cast<char>(option);
}

// A value inside a subnegotiation: 0xFF doubled.
void append_sub_bytes(std::string& out, std::string_view bytes) { escape_data(bytes, out); }

// A NEW-ENVIRON name or value: its own marker bytes escaped, then 0xFF doubled.
void append_environment_text(std::string& out, std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<uint8_t>(c);
    // Unescaped, these four bytes (0 to 3) would read as the start of another name or value. The
    // text 'a' 0x01 'b' goes out as 'a' 0x02 0x01 'b'.
    if (byte == kVAR || byte == kVALUE || byte == kESC || byte == kUSERVAR) out += static_cast<char>(kESC);
    out += c;
    if (byte == kIAC) out += c;
  }
}

void begin_sub(std::string& out, uint8_t option) {
  out += static_cast<char>(kIAC);
  out += static_cast<char>(kSB);
  out += static_cast<char>(option);
  out += static_cast<char>(kIS);
}

void end_sub(std::string& out) {
  out += static_cast<char>(kIAC);
  out += static_cast<char>(kSE);
}

// RFC 1572's well-known variables travel as VAR, all others as USERVAR.
bool well_known_variable(std::string_view name) {
  for (std::string_view known : {"USER", "JOB", "ACCT", "PRINTER", "SYSTEMTYPE", "DISPLAY"}) {
    if (name == known) return true;
  }
  return false;
}

// The server's list of wanted variables after NEW-ENVIRON SEND: pairs of
// kind (VAR or USERVAR) and name, ESC-unescaped. Empty: it wants them all.
struct Wanted {
  uint8_t kind;
  std::string name;
};

// Splits the list at each unescaped VAR or USERVAR byte: 0x00 "USER" 0x03 gives {VAR, "USER"} and
// {USERVAR, ""}. Bytes ahead of the first marker belong to no entry and are dropped. Doubled 0xFF
// bytes were already reduced to one by receive().
std::vector<Wanted> wanted_variables(std::string_view asked) {
  std::vector<Wanted> wanted;
  bool escaped = false;
  for (char c : asked) {
    auto byte = static_cast<uint8_t>(c);
    if (!escaped && byte == kESC) {
      escaped = true;
      continue;
    }
    if (!escaped && (byte == kVAR || byte == kUSERVAR)) {
      wanted.push_back({byte, {}});
    } else if (!wanted.empty()) {
      wanted.back().name += c;
    }
    escaped = false;
  }
  return wanted;
}

bool is_wanted(const std::vector<Wanted>& wanted, uint8_t kind, const std::string& name) {
  if (wanted.empty()) return true;
  for (const Wanted& w : wanted) {
    // A kind sent without a name asks for every variable of that kind. The kind must match too, so
    // USER requested as USERVAR finds nothing.
    if (w.kind == kind && (w.name.empty() || w.name == name)) return true;
  }
  return false;
}

}  // namespace

void escape_data(std::string_view bytes, std::string& out) {
  for (char c : bytes) {
    out += c;
    if (static_cast<uint8_t>(c) == kIAC) out += c;
  }
}

Session::Session(Settings settings) : settings_(std::move(settings)) {}

// Consulted when the server sends DO for an option that is off. The last three options are agreed
// to only if there is a value to report; request_local() does not ask here.
bool Session::accept_local(uint8_t option) const {
  switch (option) {
    case kBinary:
    case kSuppressGoAhead: return true;
    case kTerminalType: return !settings_.terminal_type.empty();
    case kDisplayLocation: return !settings_.display.empty();
    case kNewEnvironment: return !settings_.environment.empty();
    default: return false;
  }
}

// ECHO is not in this list, so an unrequested WILL ECHO is answered with DONT.
bool Session::accept_remote(uint8_t option) const {
  return option == kBinary || option == kSuppressGoAhead;
}

// `yes` and `no` are our reply verbs: DO/DONT when `side` is the server's, WILL/WONT when it is
// ours. A first WILL 3 moves the state from no to yes and sends DO 3; a second one finds yes and
// sends nothing.
void Session::on_enable_offer(Side& side, bool acceptable, uint8_t option, uint8_t yes,
                              uint8_t no, std::string& reply) {
  switch (side.state) {
    case OptionState::no:
      if (acceptable) {
        side.state = OptionState::yes;
        append_command(reply, yes, option);
      } else {
        append_command(reply, no, option);
      }
      break;
    case OptionState::yes:
      break;  // already on: answering again is what makes peers loop
    case OptionState::want_no:
      // An enable answering our disable is a peer error; take it as refused.
      side.state = side.queued_opposite ? OptionState::yes : OptionState::no;
      side.queued_opposite = false;
      break;
    case OptionState::want_yes:
      // The peer agreed, but a disable was queued while we waited. Agreement ends the first
      // exchange, so the opposite request can go out now.
      if (side.queued_opposite) {
        side.state = OptionState::want_no;
        side.queued_opposite = false;
        append_command(reply, no, option);
      } else {
        side.state = OptionState::yes;
      }
      break;
  }
}

void Session::on_disable_offer(Side& side, uint8_t option, uint8_t yes, uint8_t no,
                               std::string& reply) {
  switch (side.state) {
    case OptionState::no:
      break;
    case OptionState::yes:
      // Turning an option off cannot be refused, so there is no acceptability check; the change is
      // acknowledged once.
      side.state = OptionState::no;
      append_command(reply, no, option);
      break;
    case OptionState::want_no:
      // Our disable is confirmed; an enable queued meanwhile starts its own exchange here.
      if (side.queued_opposite) {
        side.state = OptionState::want_yes;
        side.queued_opposite = false;
        append_command(reply, yes, option);
      } else {
        side.state = OptionState::no;
      }
      break;
    case OptionState::want_yes:
      // The peer refused our enable. A queued disable is thereby already met, so it is dropped
      // without sending anything.
      side.state = OptionState::no;
      side.queued_opposite = false;
      break;
  }
}

// Keeps at most one request per side of an option unanswered. Enabling from no sends WILL or DO
// and enters want_yes; disabling before the answer only sets the queue bit, and enabling once more
// clears it.
void Session::request(Side& side, uint8_t option, bool enable, uint8_t yes, uint8_t no,
                      std::string& reply) {
  OptionState settled = enable ? OptionState::yes : OptionState::no;
  OptionState towards = enable ? OptionState::want_yes : OptionState::want_no;
  OptionState away = enable ? OptionState::want_no : OptionState::want_yes;
  if (side.state == settled) return;
  if (side.state == towards) {
    side.queued_opposite = false;  // cancels a queued change of mind
  } else if (side.state == away) {
    side.queued_opposite = true;   // ask again once the pending answer is in
  } else {
    side.state = towards;
    append_command(reply, enable ? yes : no, option);
  }
}

void Session::request_local(uint8_t option, bool enable, std::string& reply) {
  request(us_[option], option, enable, kWILL, kWONT, reply);
}

void Session::request_remote(uint8_t option, bool enable, std::string& reply) {
  request(him_[option], option, enable, kDO, kDONT, reply);
}

void Session::on_command(uint8_t command, uint8_t option, std::string& reply) {
  switch (command) {
    // WILL and WONT speak of the server's side, so they index him_; DO and DONT speak of ours and
    // index us_.
    case kWILL: on_enable_offer(him_[option], accept_remote(option), option, kDO, kDONT, reply); break;
    case kWONT: on_disable_offer(him_[option], option, kDO, kDONT, reply); break;
    case kDO: on_enable_offer(us_[option], accept_local(option), option, kWILL, kWONT, reply); break;
    case kDONT: on_disable_offer(us_[option], option, kWILL, kWONT, reply); break;
    default: break;
  }
}

void Session::answer_environment(std::string_view asked, std::string& reply) const {
  std::vector<Wanted> wanted = wanted_variables(asked);
  begin_sub(reply, kNewEnvironment);
  for (const auto& [name, value] : settings_.environment) {
    uint8_t kind = well_known_variable(name) ? kVAR : kUSERVAR;
    // With USER and LANG configured, a request holding only a bare USERVAR byte gets LANG alone.
    // If nothing matches, the answer is still sent, with an empty list.
    if (!is_wanted(wanted, kind, name)) continue;
    reply += static_cast<char>(kind);
    append_environment_text(reply, name);
    reply += static_cast<char>(kVALUE);
    append_environment_text(reply, value);
  }
  end_sub(reply);
}

void Session::on_subnegotiation(std::string& reply) {
  // The size check must come before sub_[1] is read. An overflowed request is ignored whole, since
  // its cut-off list could be misread.
  if (sub_overflow_ || sub_.size() < 2 || static_cast<uint8_t>(sub_[1]) != kSEND) return;
  auto option = static_cast<uint8_t>(sub_[0]);
  if (us_[option].state != OptionState::yes) return;  // asked for what we never agreed to
  switch (option) {
    case kTerminalType:
      begin_sub(reply, option);
      append_sub_bytes(reply, settings_.terminal_type);
      end_sub(reply);
      break;
    case kDisplayLocation:
      begin_sub(reply, option);
      append_sub_bytes(reply, settings_.display);
      end_sub(reply);
      break;
    case kNewEnvironment:
      // Skips the option and SEND bytes. With exactly two bytes the rest is empty, which asks for
      // all variables.
      answer_environment(std::string_view(sub_).substr(2), reply);
      break;
    default:
      break;
  }
}

void Session::receive(std::string_view bytes, std::string& data, std::string& reply) {
  for (char c : bytes) {
    auto byte = static_cast<uint8_t>(c);
    switch (parse_) {
      case Parse::data:
        if (byte == kIAC) {
          parse_ = Parse::iac;
        } else {
          data += c;
        }
        break;
      case Parse::iac:
        // Back to plain data unless a branch below expects more bytes.
        parse_ = Parse::data;
        if (byte == kIAC) {
          data += c;
        } else if (byte >= kWILL && byte <= kDONT) {
          // The option byte may arrive only in the next call, so the command is kept in a member.
          command_ = byte;
          parse_ = Parse::command;
        } else if (byte == kSB) {
          sub_.clear();
          sub_overflow_ = false;
          parse_ = Parse::sub;
        }
        break;  // other commands (NOP, GA, DM, a stray SE) carry nothing for us
      case Parse::command:
        on_command(command_, byte, reply);
        parse_ = Parse::data;
        break;
      case Parse::sub:
        if (byte == kIAC) {
          parse_ = Parse::sub_iac;
        } else if (sub_.size() < kMaxSubnegotiation) {
          sub_ += c;
        } else {
          sub_overflow_ = true;
        }
        break;
      case Parse::sub_iac:
        if (byte == kIAC) {
          // A doubled 0xFF stands for one byte of content and counts once against the limit.
          if (sub_.size() < kMaxSubnegotiation) sub_ += c; else sub_overflow_ = true;
          parse_ = Parse::sub;
        } else if (byte == kSE) {
          on_subnegotiation(reply);
          parse_ = Parse::data;
        } else {
          // IAC and a command inside SB: the SB ended without its SE.
          on_subnegotiation(reply);
          // The byte after IAC still has to be handled as a command, so it is fed back in with the
          // state set to iac. That state never recurses, so the nesting stops at one level. In IAC
          // SB 24 1 IAC DO 3, the request is answered first and DO 3 is then processed.
          parse_ = Parse::iac;
          receive(std::string_view(&c, 1), data, reply);
        }
        break;
    }
  }
}

}  // namespace zarn::telnet
