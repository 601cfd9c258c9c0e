// Foundation stub: records nothing. The driver work replaces this file with
// the source recorder.
#include "codegen/easysrc.h"

namespace zarntool {

int easysrc_init() { return 0; }
int easysrc_perform() { return 0; }
int easysrc_cleanup() { return 0; }
void dumpeasysrc(GlobalSettings&) {}

}  // namespace zarntool
