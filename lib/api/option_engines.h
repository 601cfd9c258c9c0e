// Options that only mean something to one family of protocol engines. A
// build without any of those engines refuses a value that asks for
// something (ZARNE_NOT_BUILT_IN) rather than accept it and do nothing.
#pragma once

#include <zarn/zarn.h>

#include <cstdarg>

#include "core/options.h"

namespace zarn {

// Called after `option` was stored from `args` (not consumed): when the
// option belongs to engines none of which is in the handler registry and
// the value differs from the option's default, puts the default back and
// returns ZARNE_NOT_BUILT_IN. The field then always holds its default, so
// nothing else is lost. The answer follows the registry, so it changes by
// itself as engines are added.
ZARNcode refuse_unbuilt_option(Options& options, ZARNoption option, va_list args);

}  // namespace zarn
