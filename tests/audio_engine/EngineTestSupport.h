// Helpers shared by the engine's tests: an initialised engine, reading a
// decoding stream to its end, and children of this process by name.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/Engine.h"
#include "support/AudioFixtures.h"

namespace enginetest {

// An Engine with BASS_Init done, freed at the end of the test.
struct InitedEngine {
    audio::Engine engine;
    InitedEngine()
    {
        if (!engine.BASS_Init(-1, 44100, 0, nullptr, nullptr))
            ADD_FAILURE() << "BASS_Init failed: " << engine.BASS_ErrorGetCode();
    }
    audio::AudioLibrary& lib() { return engine; }
};

// All the samples of a decoding stream, fetched in requests of 'chunk'
// bytes, until the stream reports its end.
fixtures::Pcm readAll(audio::AudioLibrary& lib, audio::DWORD stream, audio::DWORD chunk = 28002);

// Process ids of this process's children whose command name is 'name'.
std::vector<int> childrenNamed(const std::string& name);

// Whether a process exists (a zombie counts as existing).
bool processExists(int pid);

}  // namespace enginetest
