// Source recorder for --libzarn.
#pragma once

#include "core/settings.h"

namespace zarntool {

int easysrc_init();
int easysrc_perform();
int easysrc_cleanup();
void dumpeasysrc(GlobalSettings& global);

}  // namespace zarntool
