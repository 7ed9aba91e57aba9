/* A stand-in for the local server launcher in window tests: a real program
   (so that it is found by its executable's path) that runs until it is ended. */
#include <unistd.h>

int main(void)
{
    for (;;) pause();
}
