// Ending a run early with a chosen exit status. Library code prints what it
// has to say, then throws RunExit; only main turns it into the process's exit
// status, so no library ends the process behind its callers' back.
#pragma once

// Deliberately not an Exception: handlers of bad input must let it pass.
class RunExit {
public:
    explicit RunExit(int status) : status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};
