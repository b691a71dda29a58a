#include "support/clock.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<long long> g_fixed_time{-1};
}  // namespace

// In a test program that links this definition, it takes the place of the
// C library's for the library's code as well; it reads the real clock
// unless set_clock fixed it.
extern "C" time_t time(time_t *t) noexcept {
    long long fixed = g_fixed_time.load();
    time_t now;
    if (fixed >= 0) {
        now = static_cast<time_t>(fixed);
    } else {
        struct timespec ts {};
        clock_gettime(CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    }
    if (t) *t = now;
    return now;
}

namespace bvtest {

void set_clock(long long seconds) { g_fixed_time = seconds < 0 ? -1 : seconds; }

}  // namespace bvtest
