// The one rule by which a broadcast drops what reaches it too late.
//
// Each start and each stop of a broadcast begins a new run. Whatever reaches
// the broadcast on the main thread after the fact carries a stamp of what it
// was raised for: work the broadcast began itself (a statistics request, a
// login, a reconnection step, a box that waited for the user) carries the
// run number it was begun in; an engine notice names the engine object
// (encoder) that raised it, and a run takes the notices of the object it
// listens to only. Anything stamped for an earlier run, or naming an object
// the run no longer listens to, concerns nobody and is dropped, so nothing
// of a stopped broadcast leaks into the next one.
#pragma once

#include <cstdint>

class BroadcastRun {
public:
    // A new run: every earlier stamp is late from now on, and the run listens
    // to no engine object until told.
    std::uint64_t begin()
    {
        listening_ = 0;
        return ++run_;
    }
    std::uint64_t current() const { return run_; }
    // The engine object whose notices the run takes (0: none).
    void listenTo(std::uint64_t handle) { listening_ = handle; }

    bool isLate(std::uint64_t run) const { return run != run_; }
    bool isLateNotice(std::uint64_t handle) const { return handle == 0 || handle != listening_; }

private:
    std::uint64_t run_ = 0;
    std::uint64_t listening_ = 0;
};
