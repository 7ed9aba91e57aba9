// SIGPIPE: a write to a pipe whose reader died (the encoder process) or to a
// socket the server closed must come back as an error, not end the program.
#pragma once

namespace audio {

// Blocks SIGPIPE on the calling thread.
void blockSigpipeOnThisThread();
// What each engine thread does first: blocks SIGPIPE and takes a name (at
// most 15 characters) that shows in ps, top and debuggers.
void prepareEngineThread(const char* name);
// Ignores SIGPIPE process-wide if nobody chose a disposition for it yet.
void ignoreSigpipeIfDefault();

}  // namespace audio
