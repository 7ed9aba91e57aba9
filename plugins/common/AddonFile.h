// Opening an input file for an add-on: only regular files are read, and
// opening never blocks (a FIFO or device named like a song is refused as a
// file that cannot be read, instead of waiting for a writer forever).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "orvane_addon.h"

namespace addon {

// ORVANE_OPEN_OK when path names a regular file, ORVANE_OPEN_FILE otherwise.
inline int checkRegularFile(const char* path)
{
    struct stat st {};
    if (!path || !*path || ::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return ORVANE_OPEN_FILE;
    return ORVANE_OPEN_OK;
}

// The file opened for reading, or nullptr with *result = ORVANE_OPEN_FILE.
inline std::FILE* openRegularFile(const char* path, int* result)
{
    *result = ORVANE_OPEN_FILE;
    if (!path || !*path) return nullptr;
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        ::close(fd);
        return nullptr;
    }
    *result = ORVANE_OPEN_OK;
    return f;
}

}  // namespace addon
