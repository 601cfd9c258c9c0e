// Options that only mean something to one family of protocol engines. A
// build without any of those engines refuses a value that asks for
// something (ZARNE_NOT_BUILT_IN) rather than accept it and do nothing.
#pragma once

#include <zarn/zarn.h>

#include <cstdarg>

namespace zarn {

// ZARNE_NOT_BUILT_IN when `option` belongs to engines none of which is in
// the handler registry and the value in `args` (not consumed) differs from
// the option's default; ZARNE_OK otherwise. The answer follows the
// registry, so it changes by itself as engines are added.
ZARNcode check_option_engine(ZARNoption option, va_list args);

}  // namespace zarn
