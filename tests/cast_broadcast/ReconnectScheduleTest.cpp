// The reconnection schedule on its own: every pause it gives, and how the
// attempts count through a loss and the next one.
#include <gtest/gtest.h>

#include "cast_broadcast/ReconnectSchedule.h"

TEST(ReconnectSchedule, EveryPauseOfTheSchedule)
{
    struct Step {
        int attemptsMade;
        int pause;
    } steps[] = {
        {-1, 1}, {0, 1}, {1, 2}, {2, 3}, {3, 5}, {4, 8}, {5, 13}, {6, 21}, {7, 30}, {8, 30}, {100, 30},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.attemptsMade);
        EXPECT_EQ(ReconnectSchedule::pauseAfter(step.attemptsMade), step.pause);
    }
}

TEST(ReconnectSchedule, AttemptsWalkTheScheduleAndANewLossStartsOver)
{
    ReconnectSchedule schedule;
    const int expected[] = {1, 2, 3, 5, 8, 13, 21, 30, 30};
    for (int i = 0; i < int(std::size(expected)); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(schedule.nextPause(), expected[i]);
        EXPECT_EQ(schedule.beginAttempt(), i + 1);
    }
    schedule.reset();
    EXPECT_EQ(schedule.attempts(), 0);
    EXPECT_EQ(schedule.nextPause(), 1);
}
