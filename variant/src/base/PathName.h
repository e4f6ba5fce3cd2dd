// The parts of a file path, as text: no file system call.
#pragma once

#include <string>

// The directory part of a path: "." for a bare name, "/" for a file in the
// root.
std::string directoryOf(const std::string& path);
