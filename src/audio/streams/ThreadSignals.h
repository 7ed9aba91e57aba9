// SIGPIPE: a write to a pipe whose reader died (the encoder process) or to a
// socket the server closed must come back as an error, not end the program.
#pragma once

namespace audio {

// Blocks SIGPIPE on the calling thread.
void blockSigpipeOnThisThread();
// What each engine thread does first: blocks SIGPIPE and takes a name (at
// most 15 characters) that shows in ps, top and debuggers.
void prepareEngineThread(const char* name);
// Blocks SIGPIPE on the calling thread for a scope (for libshout calls made
// on the caller's thread), discards one raised meanwhile, and restores the
// thread's mask: the process's own handling of SIGPIPE is left alone.
class ScopedSigpipeBlock {
public:
    ScopedSigpipeBlock();
    ~ScopedSigpipeBlock();
    ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
    ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

private:
    bool wasBlocked_ = false;
};

}  // namespace audio
