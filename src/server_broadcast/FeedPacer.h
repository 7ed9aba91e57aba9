// How much decoded audio the server broadcast's loop feeds on a tick.
//
// The loop ticks every 100 ms, but a tick's block must follow the clock, not
// the tick: the broadcast owes its listeners exactly the audio that real time
// has asked for since the feed began, plus a fixed lead that keeps the
// encoder's queue from running dry over a late tick or a track change. A tick
// never feeds more than one block (the feed buffer), so after a stall the
// feed catches up over a few ticks instead of in one long write; and it never
// runs more than the lead ahead of the clock, so the encoder never has to
// hold the writer back. Pure arithmetic on a millisecond clock; no Qt.
#pragma once

#include <cstdint>

class FeedPacer {
public:
    // 44100 Hz, 2 channels, 16 bits.
    static constexpr std::int64_t kBytesPerSecond = 176400;
    static constexpr std::int64_t kFrameBytes = 4;
    // A feed further behind the clock than this starts the clock anew.
    static constexpr std::int64_t kForgetBehindMs = 1000;

    explicit FeedPacer(std::int64_t leadMs = 1500) : leadMs_(leadMs) {}

    // Forget the past: the next bytesDue() starts the clock.
    void reset();

    // Bytes to read and write now (whole frames, 0 .. maxBlock) at clock
    // time nowMs. The first call after reset() starts the clock at nowMs.
    std::int64_t bytesDue(std::int64_t nowMs, std::int64_t maxBlock);

    // Records what was really written (a read may deliver less than asked).
    void fed(std::int64_t bytes) { fedBytes_ += bytes; }

    std::int64_t fedBytes() const { return fedBytes_; }
    // How far the feed runs ahead of the clock at nowMs, in ms (negative when
    // behind); 0 before the clock started.
    std::int64_t aheadMs(std::int64_t nowMs) const;
    std::int64_t leadMs() const { return leadMs_; }

private:
    std::int64_t leadMs_;
    bool started_ = false;
    std::int64_t startMs_ = 0;
    std::int64_t fedBytes_ = 0;
};
