#include "ThreadSignals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace audio {

void blockSigpipeOnThisThread()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void prepareEngineThread(const char* name)
{
    blockSigpipeOnThisThread();
    pthread_setname_np(pthread_self(), name);
}

ScopedSigpipeBlock::ScopedSigpipeBlock()
{
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    wasBlocked_ = sigismember(&old, SIGPIPE) == 1;
}

ScopedSigpipeBlock::~ScopedSigpipeBlock()
{
    if (wasBlocked_) return;
    // A SIGPIPE raised by a write of ours is pending for this thread: take
    // it, so that unblocking does not deliver it.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        sigtimedwait(&set, nullptr, &zero);
    }
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace audio
