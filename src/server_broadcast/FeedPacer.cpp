#include "server_broadcast/FeedPacer.h"

#include <algorithm>

void FeedPacer::reset()
{
    started_ = false;
    startMs_ = 0;
    fedBytes_ = 0;
}

std::int64_t FeedPacer::bytesDue(std::int64_t nowMs, std::int64_t maxBlock)
{
    if (!started_) {
        started_ = true;
        startMs_ = nowMs;
    }
    // A feed that fell far behind (the machine was suspended, the thread
    // stalled for seconds) has lost that time for good: its listeners heard a
    // gap already. Start the clock anew from what was fed instead of rushing
    // the missed audio out.
    if (aheadMs(nowMs) < -kForgetBehindMs) startMs_ = nowMs - fedBytes_ * 1000 / kBytesPerSecond;
    const std::int64_t elapsedMs = std::max<std::int64_t>(0, nowMs - startMs_);
    const std::int64_t owed = (elapsedMs + leadMs_) * kBytesPerSecond / 1000;
    std::int64_t due = std::clamp<std::int64_t>(owed - fedBytes_, 0, std::max<std::int64_t>(0, maxBlock));
    return due - due % kFrameBytes;
}

std::int64_t FeedPacer::aheadMs(std::int64_t nowMs) const
{
    if (!started_) return 0;
    return fedBytes_ * 1000 / kBytesPerSecond - (nowMs - startMs_);
}
