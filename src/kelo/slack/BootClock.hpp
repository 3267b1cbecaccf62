// BootClock: a steady clock that keeps counting while the machine is suspended.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace kelo {

/// Time since boot on CLOCK_BOOTTIME. steady_clock (CLOCK_MONOTONIC) stops while a laptop
/// sleeps, so a time limit measured on it stretches by every sleep; this one measures real
/// time and never goes back.
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept {
        timespec now{};
        // Cannot fail for a clock id the kernel has had since Linux 2.6.39.
        ::clock_gettime(CLOCK_BOOTTIME, &now);
        return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
    }
};

}  // namespace kelo
