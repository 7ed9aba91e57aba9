/*
 * Keeps the last error code and its detail per thread, and hands out handle numbers from one
 * atomic counter that starts at 0x10000.
 */
#include "LastError.h"

#include <atomic>

#include "Handles.h"

namespace audio {

namespace {
thread_local int t_lastError = 0;
thread_local std::string t_lastErrorDetail;
std::atomic<DWORD> g_nextHandle{0x10000};
}  // namespace

void setLastError(int code)
{
    t_lastError = code;
    t_lastErrorDetail.clear();
}
void setLastError(int code, std::string detail)
{
    t_lastError = code;
    t_lastErrorDetail = std::move(detail);
}
int lastError() { return t_lastError; }
const std::string& lastErrorDetail() { return t_lastErrorDetail; }

DWORD allocateHandle()
{
    DWORD h = g_nextHandle.fetch_add(1, std::memory_order_relaxed);
    // When the counter wraps around to 0, the next value is taken instead, because 0 is the
    // failure value of every handle-returning call.
    if (h == 0) h = g_nextHandle.fetch_add(1, std::memory_order_relaxed);
    return h;
}

}  // namespace audio
