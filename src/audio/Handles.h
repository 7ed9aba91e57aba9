// Handle numbers shared by every kind of engine object, so that a handle of
// one kind is never mistaken for one of another kind.
#pragma once

#include "AudioLibrary.h"

namespace audio {

// A new handle, never 0 and never repeated within the process.
DWORD allocateHandle();

}  // namespace audio
