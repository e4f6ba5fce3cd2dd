#pragma once

// Standard error as the run writes it: every message, warning, progress line
// and dump, ours, a library's or a child program's (runShellCommand reads a
// child's standard error through a pipe and writes its lines here), passes
// through maskRunSecrets on its way to descriptor 2, so no secret the run
// was given leaves the process there. Called once, first thing in main;
// std::cerr and std::clog write through it too.
void maskMessagesOnStderr();
