// The whole run of the driver executable: command line, start-up, the stages
// "init", "execute" and "done", and the exit report.
#pragma once

// Returns 0 after a complete run; every error ends the process through exit.
int driverMain(int argc, char** argv);
