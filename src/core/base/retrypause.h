#pragma once
// A pause that grows while the same failure repeats: a server that refuses a login or a mail is asked
// again after 1.4 s, then 2.8 s, 5.6 s and so on up to a minute, and at once at the normal pace again
// after a success. Providers lock accounts that fail logins quickly and refuse senders that loop.
#include <algorithm>
#include <cstdint>

namespace vr {

class TRetryPause {
public:
    static constexpr std::int64_t FirstMs = 1400;
    static constexpr std::int64_t LongestMs = 60000;

    // The pause before the next try, in ms; each call doubles the one after it.
    std::int64_t Next() {
        const std::int64_t pause = next_;
        next_ = std::min(next_ * 2, LongestMs);
        return pause;
    }
    void Reset() { next_ = FirstMs; }
    // True once a failure was counted since the last success.
    bool Failing() const { return next_ != FirstMs; }

private:
    std::int64_t next_ = FirstMs;
};

} // namespace vr
