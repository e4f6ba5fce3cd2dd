// The whole run of the driver executable: command line, start-up, the stages
// "init", "execute" and "done", and the exit report.
#pragma once

// Returns the exit status for main: 0 after a complete run or a help text,
// 1 after an error. Walker and merger failures still end the process at once.
int driverMain(int argc, char** argv);
