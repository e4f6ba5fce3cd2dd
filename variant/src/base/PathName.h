// The parts of a file path, as text: no file system call.
#pragma once

#include <string>

// The directory part of a path: "." for a bare name, "/" for a file in the
// root.
std::string directoryOf(const std::string& path);

// The local file a reader's name opens: the path after "mmap://" (a mapped
// local file), the name itself otherwise. Other schemes name remote objects.
std::string localFileOf(const std::string& name);
