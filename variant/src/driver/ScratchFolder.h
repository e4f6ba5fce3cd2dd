// The run's scratch folder ("<base>/job<pid>", base what --temp_dir, else
// QUORVANE_TMPDIR, names): made before anything may make a scratch file in
// it, removed when the run ends.
#pragma once

#include <string>

// Makes the folder. An existing one is used only when it is a real folder of
// ours that nobody else can write to: the name is predictable, so someone
// else may have made it first. Otherwise the run ends (RunExit 1) with a
// message naming the folder and the setting that chose it.
void makeScratchFolder(const std::string& path);

// Removes the folder when it is empty.
void removeScratchFolder(const std::string& path);
