// A clock the tests can fix: while a time is set, every call of time() in
// the test program, the library's included, returns it.
#pragma once

namespace bvtest {

// Fixes the clock at seconds since the epoch; a negative value gives the
// real clock back.
void set_clock(long long seconds);

}  // namespace bvtest
