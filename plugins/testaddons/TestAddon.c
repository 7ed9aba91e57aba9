/* A test add-on: reports a fixed set of formats (chosen at build time with
 * TEST_ADDON_FORMATS) and refuses every file as not its own. */
#include "orvane_addon.h"

static void* refuse(const char* path, OrvaneStreamInfo* info, int* result)
{
    (void)path;
    (void)info;
    if (result) *result = ORVANE_OPEN_NOT_MINE;
    return 0;
}

static long nothing(void* decoder, void* buffer, size_t max_frames)
{
    (void)decoder;
    (void)buffer;
    (void)max_frames;
    return -1;
}

static void release(void* decoder)
{
    (void)decoder;
}

#if TEST_ADDON_FORMATS == 0
#define formats ((const OrvaneAddonFormat*)0)
#elif TEST_ADDON_FORMATS == 2
static const OrvaneAddonFormat formats[] = {{"Alpha", "*.alp"}, {"Beta", "*.bet;*.bt"}};
#elif TEST_ADDON_FORMATS == 3
static const OrvaneAddonFormat formats[] = {{"Gamma", "*.gam"}, {"Delta", "*.del"}, {"Epsilon", "*.eps;*.ep"}};
#else
#error "TEST_ADDON_FORMATS must be 0, 2 or 3"
#endif

static const OrvaneAddon addon = {
    ORVANE_ADDON_MAGIC, ORVANE_ADDON_ABI_VERSION, sizeof(OrvaneAddon), 1u,
    TEST_ADDON_FORMATS, formats, refuse, nothing, release,
};

__attribute__((visibility("default"))) const OrvaneAddon* orvane_addon_entry(void)
{
    return &addon;
}
