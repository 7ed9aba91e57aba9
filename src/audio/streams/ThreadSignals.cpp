#include "ThreadSignals.h"

#include <pthread.h>
#include <signal.h>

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

void ignoreSigpipeIfDefault()
{
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        !(current.sa_flags & SA_SIGINFO)) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, nullptr);
    }
}

}  // namespace audio
