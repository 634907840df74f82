#include "boottime_clock.h"

#include <time.h>

DorvanBoottimeClock::time_point DorvanBoottimeClock::now() noexcept {
    timespec now{};
    // CLOCK_BOOTTIME cannot fail for a valid timespec pointer.
    clock_gettime(CLOCK_BOOTTIME, &now);
    return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}
