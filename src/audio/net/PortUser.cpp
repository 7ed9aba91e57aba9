/*
 * Finds which visible process listens on a TCP port by matching socket inodes. listenerInodes
 * gathers the inodes of listening sockets on the port from both the IPv4 and IPv6 kernel tables
 * into one set. portListener then walks the numeric /proc entries, reads each descriptor link,
 * stops at the first socket whose inode is in that set, and names the process through processName.
 */
#include "PortUser.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace audio {

namespace {

// The socket inodes of listeners on the port, from one of /proc/net/tcp{,6}:
// "sl local_address rem_address st ... inode", addresses as HEX:PORT and
// state 0A for LISTEN.
void listenerInodes(const char* table, int port, std::set<unsigned long>& inodes)
{
    std::ifstream in(table);
    std::string line;
    // The first line holds column titles, not a socket.
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // A line with fewer than ten readable fields, or a non-numeric inode, is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        const auto colon = local.rfind(':');
        if (colon == std::string::npos || state != "0A") continue;
        // The port is the hex text after the last colon: a local field ending in ":1F90" gives
        // 8080. Inode 0 is never collected.
        if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port && inode != 0) inodes.insert(inode);
    }
}

std::string processName(const std::string& pid)
{
    std::ifstream in("/proc/" + pid + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

std::string portListener(int port)
{
    std::set<unsigned long> inodes;
    listenerInodes("/proc/net/tcp", port, inodes);
    listenerInodes("/proc/net/tcp6", port, inodes);
    // With no listener found, /proc is not walked at all.
    if (inodes.empty()) return {};

    DIR* proc = ::opendir("/proc");
    if (!proc) return {};
    std::string found;
    while (const dirent* p = ::readdir(proc)) {
        // Only entries whose names start with a digit are processes.
        if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
        const std::string fdFolder = std::string("/proc/") + p->d_name + "/fd";
        DIR* fds = ::opendir(fdFolder.c_str());
        if (!fds) continue;  // another user's process
        while (const dirent* f = ::readdir(fds)) {
            char target[64];
            const std::string link = fdFolder + "/" + f->d_name;
            // One byte is kept free because readlink does not terminate the text.
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            unsigned long inode = 0;
            if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode)) {
                found = processName(p->d_name) + " (process " + p->d_name + ")";
                break;
            }
        }
        ::closedir(fds);
        // The break above leaves only the descriptor loop; this one ends the process walk once its
        // folder is closed.
        if (!found.empty()) break;
    }
    ::closedir(proc);
    return found;
}

}  // namespace audio
