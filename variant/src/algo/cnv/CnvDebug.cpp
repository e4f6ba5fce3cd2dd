#include "algo/cnv/CnvDebug.h"

namespace cnv {
int cnvDebugLevel = 0;
}  // namespace cnv
