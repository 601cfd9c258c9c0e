// -F and --form-string fields: each line is one argument; a line starting
// with a blank is taken literally (--form-string).
#include <string>

#include "../fuzz_input.h"
#include "cmdline/formparse.h"
#include "tool_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarn_fuzz::ToolContext context;
  zarntool::TransferSettings& s = context.settings();
  std::string_view rest = zarn_fuzz::as_text(data, size);
  for (int fields = 0; !rest.empty() && fields < 32; ++fields) {
    std::string_view line = zarn_fuzz::take_line(rest);
    const bool literal = !line.empty() && line[0] == ' ';
    std::string field(literal ? line.substr(1) : line);
    (void)zarntool::formparse(s, field.c_str(), &s.form.first, &s.form.last, literal);
  }
  return 0;
}
