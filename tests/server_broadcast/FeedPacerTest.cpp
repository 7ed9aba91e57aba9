// The feed's arithmetic: what real time asks for, bounded by one block and
// by the lead.
#include <gtest/gtest.h>

#include "server_broadcast/FeedPacer.h"

namespace {
// 44100 frames of 4 bytes a second, written out: 176.4 bytes a millisecond.
constexpr std::int64_t bytesFor(std::int64_t ms) { return ms * 1764 / 10; }

// Ticks every 100 ms, each feeding all that is due; the clock after them.
std::int64_t runTicks(FeedPacer& pacer, std::int64_t now, int ticks)
{
    for (int tick = 0; tick < ticks; ++tick, now += 100) pacer.fed(pacer.bytesDue(now, 28002));
    return now;
}
}  // namespace

TEST(FeedPacer, FollowsTheClockWithinTheLead)
{
    FeedPacer pacer(1500);
    std::int64_t now = 1000;
    // From the start the lead builds up one full block a tick, never faster.
    std::int64_t first = pacer.bytesDue(now, 28002);
    EXPECT_EQ(first, 28000);  // whole frames of the 28002-byte block
    pacer.fed(first);
    // Steady state: 100 ms of clock ask for 100 ms of audio.
    for (int tick = 1; tick < 600; ++tick) {
        now += 100;
        const std::int64_t due = pacer.bytesDue(now, 28002);
        ASSERT_GE(due, 0);
        ASSERT_LE(due, 28002);
        ASSERT_EQ(due % 4, 0);
        pacer.fed(due);
        ASSERT_LE(pacer.fedBytes(), bytesFor(now - 1000 + 1500) + 4) << "tick " << tick;
    }
    // After a minute the feed stands at the clock plus the lead, to a frame.
    EXPECT_NEAR(double(pacer.fedBytes()), double(bytesFor(now - 1000 + 1500)), 4.0);
    EXPECT_NEAR(double(pacer.aheadMs(now)), 1500.0, 1.0);
    // Once there, a tick asks for its own 100 ms: 17640 bytes.
    now += 100;
    EXPECT_EQ(pacer.bytesDue(now, 28002), 17640);
}

TEST(FeedPacer, ShortReadsAndStallsAreMadeUpOneBlockATick)
{
    FeedPacer pacer(1500);
    std::int64_t now = runTicks(pacer, 0, 40);
    // A track change: a tick feeds nothing, the next one gives a short read.
    now += 100;
    now += 100;
    const std::int64_t due = pacer.bytesDue(now, 28002);
    pacer.fed(due / 2);
    now += 100;
    // The shortfall comes back, but never more than a block at once.
    EXPECT_EQ(pacer.bytesDue(now, 28002), 28000);
    // A main thread that stalled half a second: still one block per tick.
    now += 500;
    EXPECT_LE(pacer.bytesDue(now, 28002), 28002);
}

TEST(FeedPacer, AFeedFarBehindStartsTheClockAnew)
{
    FeedPacer pacer(1500);
    std::int64_t now = runTicks(pacer, 0, 40);
    // Ten seconds without a tick (a suspended machine): what is lost is
    // lost; the feed goes on at real time from here, ahead by at most the
    // lead, instead of owing ten seconds.
    now = runTicks(pacer, now + 10000, 50);
    EXPECT_LE(pacer.aheadMs(now), 1500);
    EXPECT_GE(pacer.aheadMs(now), 1300);
}
