// How one child process ended, and what it left behind.
#pragma once

#include <cstdint>
#include <string>

// How a run ended. Cases with a value carry a signal number or an error number;
// the others carry none. Equal means the same case and, where there is one, the
// same value.
class DorvanSubprocessTermination {
public:
    enum class Kind {
        signaled,             // ended by a signal the runner did not send
        launchFailed,         // the child could not be started
        inputOutputFailed,    // a pipe could not be set up or read
        exited,               // the child exited by itself
        timedOut,             // the deadline passed; the group was stopped
        cancelled,            // the caller asked to stop; the group was stopped
        outputLimitExceeded,  // more output than allowed; the group was stopped
    };

    static DorvanSubprocessTermination signaled(std::int32_t signal) {
        return {Kind::signaled, signal};
    }
    static DorvanSubprocessTermination launchFailed(std::int32_t error) {
        return {Kind::launchFailed, error};
    }
    static DorvanSubprocessTermination inputOutputFailed(std::int32_t error) {
        return {Kind::inputOutputFailed, error};
    }
    static DorvanSubprocessTermination exited() { return {Kind::exited, 0}; }
    static DorvanSubprocessTermination timedOut() { return {Kind::timedOut, 0}; }
    static DorvanSubprocessTermination cancelled() { return {Kind::cancelled, 0}; }
    static DorvanSubprocessTermination outputLimitExceeded() {
        return {Kind::outputLimitExceeded, 0};
    }

    Kind kind() const { return kind_; }
    // The signal number of `signaled`, the error number of `launchFailed` and
    // `inputOutputFailed`; 0 for the other cases.
    std::int32_t value() const { return value_; }

    friend bool operator==(const DorvanSubprocessTermination&,
                           const DorvanSubprocessTermination&) = default;

private:
    DorvanSubprocessTermination(Kind kind, std::int32_t value) : kind_(kind), value_(value) {}

    Kind kind_;
    std::int32_t value_;
};

// Status numbers: the exit code for `exited`, 128 + n for `signaled` with n,
// 124 `timedOut`, 130 `cancelled`, 74 `outputLimitExceeded` and read errors,
// 126 for every failure before the child was supervised.
struct DorvanSubprocessResult {
    std::int32_t status;
    std::string standardOutput;
    std::string standardError;
    DorvanSubprocessTermination termination;

    friend bool operator==(const DorvanSubprocessResult&, const DorvanSubprocessResult&) = default;
};
