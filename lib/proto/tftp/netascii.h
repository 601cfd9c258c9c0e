// netascii, the line form of TFTP's text mode: lines end in CR LF and a
// lone CR travels as CR NUL. Local text ends lines in LF.
#pragma once

#include <string>
#include <string_view>

namespace zarn::tftp {

// Wire to local. A CR at the end of one block is held until the next
// block shows what follows it.
class NetasciiDecoder {
 public:
  void decode(std::string_view wire, std::string& out);
  // End of the transfer: a held CR had nothing after it and is kept.
  void finish(std::string& out);

 private:
  bool pending_cr_ = false;
};

// Local to wire: LF becomes CR LF, CR becomes CR NUL. Needs no state, as
// every byte converts on its own.
void netascii_encode(std::string_view local, std::string& out);

}  // namespace zarn::tftp
