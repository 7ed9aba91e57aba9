/*
 * Test helpers built on plain calls: readAll pulls a decoding stream's PCM in fixed-size requests
 * until it stops, childrenNamed scans /proc for this process's children with a given command name,
 * and processExists probes a pid with signal 0.
 */
#include "EngineTestSupport.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace enginetest {

fixtures::Pcm readAll(audio::AudioLibrary& lib, audio::DWORD stream, audio::DWORD chunk)
{
    fixtures::Pcm pcm;
    std::vector<char> buf(chunk);
    // The guard caps the loop at a million requests, so a stream that never reports stopped cannot
    // hang the test.
    for (int guard = 0; guard < 1000000; ++guard) {
        if (lib.BASS_ChannelIsActive(stream) == audio::BASS_ACTIVE_STOPPED) break;
        audio::DWORD got = lib.BASS_ChannelGetData(stream, buf.data(), chunk);
        if (got == audio::BASS_DATA_ERROR) {
            ADD_FAILURE() << "BASS_ChannelGetData failed while active: " << lib.BASS_ErrorGetCode();
            break;
        }
        fixtures::Pcm part = fixtures::pcmFromBytes(buf.data(), got);
        pcm.samples.insert(pcm.samples.end(), part.samples.begin(), part.samples.end());
    }
    return pcm;
}

std::vector<int> childrenNamed(const std::string& name)
{
    std::vector<int> out;
    const int self = getpid();
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        // The last ')' is used because the command name itself may contain parentheses; the state
        // and the parent pid follow after ") ".
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string comm = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == self && comm == name) out.push_back(pid);
    }
    closedir(d);
    return out;
}

// Signal 0 only checks the pid; an error other than ESRCH, such as EPERM, still means the process
// exists.
bool processExists(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH); }

}  // namespace enginetest
