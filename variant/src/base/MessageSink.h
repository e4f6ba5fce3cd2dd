#pragma once

// Standard error as the run writes it: every message, warning, progress line
// and dump, ours or a library's, passes through maskSecrets on its way to
// descriptor 2, so no URL credential leaves the process there. Called once,
// first thing in main; std::cerr and std::clog write through it too.
void maskMessagesOnStderr();
