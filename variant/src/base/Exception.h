// The program's own exceptions. Handlers catch Exception; only the derived
// kinds are thrown.
#pragma once

#include <exception>
#include <string>

class Exception : public std::exception {
public:
    explicit Exception(const std::string& message) : message_(message) {}
    ~Exception() override = default;
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// A failure while working: I/O, corrupt input, unsupported modes, broken
// internal consistency.
class RuntimeError : public Exception {
public:
    using Exception::Exception;
};

// The system refused a resource the run needs (a thread could not start):
// no fault of the inputs, and named as what it is.
class ResourceError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// Bad options, bad option values, missing inputs.
class InvalidArgument : public Exception {
public:
    using Exception::Exception;
};
