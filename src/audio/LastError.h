// The engine's last error, kept per calling thread as the library does.
#pragma once

namespace audio {

void setLastError(int code);
int lastError();

// Sets the code and returns the given failure value, for one-line returns:
//   return fail(BASS_ERROR_HANDLE, 0);
template <typename T>
T fail(int code, T value)
{
    setLastError(code);
    return value;
}

}  // namespace audio
