#include "BamHandle.h"

#include "ErrorFormat.h"
#include "Exception.h"

// Interim form: alignment files cannot be read yet.
BAMHandle* openBamFile(const char* path, FAHandle* reference, int loadIndex) {
    throw InvalidArgument(
        formatError(ERR_FMT("Failed to open %s: BAM/CRAM input is not supported yet\n"), path));
}

void releaseCramRef(FAHandle* reference) {}
