// Owns one file descriptor and closes it when it goes out of scope, so every
// way out of a function closes what the function opened.
#pragma once

#include <unistd.h>

#include <utility>

class DorvanAutoCloseFd {
public:
    DorvanAutoCloseFd() = default;
    explicit DorvanAutoCloseFd(int descriptor) : descriptor_(descriptor) {}
    DorvanAutoCloseFd(DorvanAutoCloseFd&& other) noexcept
        : descriptor_(std::exchange(other.descriptor_, -1)) {}
    DorvanAutoCloseFd& operator=(DorvanAutoCloseFd&& other) noexcept {
        if (this != &other) {
            reset();
            descriptor_ = std::exchange(other.descriptor_, -1);
        }
        return *this;
    }
    DorvanAutoCloseFd(const DorvanAutoCloseFd&) = delete;
    DorvanAutoCloseFd& operator=(const DorvanAutoCloseFd&) = delete;
    ~DorvanAutoCloseFd() { reset(); }

    int get() const { return descriptor_; }

    // Closes the descriptor now. A negative value stands for none and is never
    // closed. EINTR from close is not retried: Linux has already released the
    // descriptor, and a second close could hit one that another thread has
    // just been given.
    void reset() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
            descriptor_ = -1;
        }
    }

private:
    int descriptor_ = -1;
};
