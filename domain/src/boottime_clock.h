// A monotonic clock that keeps counting while the machine is suspended, so a
// deadline set before a suspend is not stretched by it (steady_clock stops).
#pragma once

#include <chrono>

struct DorvanBoottimeClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<DorvanBoottimeClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
};
