#include "LastError.h"

#include <atomic>

#include "Handles.h"

namespace audio {

namespace {
thread_local int t_lastError = 0;
std::atomic<DWORD> g_nextHandle{0x10000};
}  // namespace

void setLastError(int code) { t_lastError = code; }
int lastError() { return t_lastError; }

DWORD allocateHandle()
{
    DWORD h = g_nextHandle.fetch_add(1, std::memory_order_relaxed);
    if (h == 0) h = g_nextHandle.fetch_add(1, std::memory_order_relaxed);
    return h;
}

}  // namespace audio
