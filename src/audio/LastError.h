// The engine's last error, kept per calling thread as the library does, with
// a detail in words beside the code where the code alone does not say what
// went wrong ("password refused", "port 8000 in use by icecast2 (process
// 812)"). Setting a code without a detail clears the detail.
#pragma once

#include <string>

namespace audio {

void setLastError(int code);
void setLastError(int code, std::string detail);
int lastError();
const std::string& lastErrorDetail();

// Sets the code and returns the given failure value, for one-line returns:
//   return fail(BASS_ERROR_HANDLE, 0);
template <typename T>
T fail(int code, T value)
{
    setLastError(code);
    return value;
}

// The same with the detail.
template <typename T>
T fail(int code, std::string detail, T value)
{
    setLastError(code, std::move(detail));
    return value;
}

}  // namespace audio
