// Reads recordings of a stream (raw signed 16-bit little-endian PCM) and
// prints, for each, its length and its longest silent gap (interior: the
// recording's own start and end left out), for the benchmark scripts.
//   pcm_gaps <rate> <channels> <file>...
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/AudioFixtures.h"

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: pcm_gaps <rate> <channels> <file>...\n");
        return 2;
    }
    const int rate = std::atoi(argv[1]);
    const int channels = std::atoi(argv[2]);
    for (int i = 3; i < argc; ++i) {
        const std::string bytes = fixtures::readFile(argv[i]);
        const fixtures::Pcm pcm = fixtures::pcmFromBytes(bytes.data(), bytes.size(), rate, channels);
        double longest = 0, at = 0;
        for (const fixtures::Gap& g : fixtures::findGaps(pcm, 0.01, 0.01, true))
            if (g.length > longest) {
                longest = g.length;
                at = g.start;
            }
        std::printf("%s %.2f %.3f %.2f\n", argv[i], pcm.seconds(), longest, at);
    }
    return 0;
}
