// The pauses of a cast's reconnection, in steps of the schedule (a second
// each by default): 1, 2, 3, 5, 8, 13, 21, then 30 for every later attempt.
// Pure: it counts the attempts, the cast keeps the time.
#pragma once

#include <array>

class ReconnectSchedule {
public:
    static constexpr int kLongestPause = 30;

    // The pause before attempt number attempts + 1 (attempts made so far).
    static constexpr int pauseAfter(int attempts)
    {
        constexpr std::array<int, 7> pauses{1, 2, 3, 5, 8, 13, 21};
        if (attempts < 0) attempts = 0;
        return attempts < int(pauses.size()) ? pauses[std::size_t(attempts)] : kLongestPause;
    }

    // A new loss: no attempt made yet.
    void reset() { attempts_ = 0; }
    // The attempt about to be made; returns its number (1 for the first).
    int beginAttempt() { return ++attempts_; }
    int attempts() const { return attempts_; }
    // The pause before the next attempt.
    int nextPause() const { return pauseAfter(attempts_); }

private:
    int attempts_ = 0;
};
