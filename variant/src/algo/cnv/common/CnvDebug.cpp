/*
 * Defines the two process-wide debug settings, both off at start.
 */
#include "algo/cnv/common/CnvDebug.h"

namespace cnv {
int cnvDebugLevel = 0;
bool tnCnvDebug = false;
}  // namespace cnv
