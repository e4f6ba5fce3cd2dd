// The kernel's files about this process, below /proc/self: read whole, for
// the facts a run reports (its resident memory). Nothing else is opened here.
#pragma once

#include <cstddef>
#include <string>

// The text of /proc/self/<name> up to maxBytes, or "" when it cannot be read.
std::string readProcSelfFile(const char* name, size_t maxBytes = 4096);
