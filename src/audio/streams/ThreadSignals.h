// SIGPIPE: a write to a pipe whose reader died (the encoder process) or to a
// socket the server closed must come back as an error, not end the program.
#pragma once

namespace audio {

// Blocks SIGPIPE on the calling thread (the engine's threads call this first).
void blockSigpipeOnThisThread();
// Ignores SIGPIPE process-wide if nobody chose a disposition for it yet.
void ignoreSigpipeIfDefault();

}  // namespace audio
