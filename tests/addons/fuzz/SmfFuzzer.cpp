// libFuzzer target for the MIDI file check: any input, a verdict, and a
// mended file that itself checks as playable.
#include <cstddef>
#include <cstdint>

#include "SmfCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    smf::Checked c = smf::check(data, size);
    if (c.verdict == smf::Verdict::Mended) {
        smf::Checked again = smf::check(reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size());
        if (again.verdict != smf::Verdict::Ok || again.notes != c.notes || again.soundEndTick != c.soundEndTick)
            __builtin_trap();
    }
    return 0;
}
