/* A stand-in for the local server launcher in window tests: a real program
   (so that it is found by its executable's path) that runs until it is ended.
   When its folder (--folder) holds a file "stop-slowly", it takes 1.5 s to end
   on SIGTERM, as the real launcher takes its time to end its Icecast. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void endSlowly(int sig)
{
    (void)sig;
    const struct timespec pause = {1, 500000000};
    nanosleep(&pause, NULL);
    _exit(0);
}

int main(int argc, char** argv)
{
    for (int i = 1; i + 1 < argc; ++i) {
        char marker[4096];
        if (strcmp(argv[i], "--folder") == 0 &&
            snprintf(marker, sizeof marker, "%s/stop-slowly", argv[i + 1]) < (int)sizeof marker &&
            access(marker, F_OK) == 0)
            signal(SIGTERM, endSlowly);
    }
    for (;;) pause();
}
