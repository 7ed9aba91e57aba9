/* A decoder add-on for the engine's tests whose table has one thing wrong,
 * chosen by ABI_FAULT at build time:
 *   0 nothing (the control: it loads),
 *   1 magic, 2 ABI version, 3 table size, 4 too many formats,
 *   5 formats missing, 6 no open function, 7 no table at all.
 * Its functions never decode anything: each one that is called appends its
 * name to the file named by ORVANE_TEST_ADDON_MARKER, so that a test can
 * tell that the engine called into an add-on it should have refused. */
#include <stdio.h>
#include <stdlib.h>

#include "orvane_addon.h"

#ifndef ABI_FAULT
#define ABI_FAULT 0
#endif

static void mark(const char* what)
{
    const char* path = getenv("ORVANE_TEST_ADDON_MARKER");
    if (!path) return;
    FILE* f = fopen(path, "a");
    if (!f) return;
    fprintf(f, "%s %s\n", ADDON_NAME, what);
    fclose(f);
}

static void* abi_open(const char* path, OrvaneStreamInfo* info, int* result)
{
    (void)path;
    (void)info;
    mark("open");
    *result = ORVANE_OPEN_NOT_MINE;
    return NULL;
}

static long abi_read(void* decoder, void* buffer, size_t max_frames)
{
    (void)decoder;
    (void)buffer;
    (void)max_frames;
    mark("read");
    return 0;
}

static void abi_close(void* decoder)
{
    (void)decoder;
    mark("close");
}

/* 65 formats: one more than the engine takes, each of them valid. */
#define F {"ABI test", "*.abitest"}
static const OrvaneAddonFormat formats[65] = {
    F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F,
    F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F, F,
};
#undef F

static const OrvaneAddon table = {
    ABI_FAULT == 1 ? 0x4F52564Eu /* the magic's bytes the other way round */ : ORVANE_ADDON_MAGIC,
    ABI_FAULT == 2 ? ORVANE_ADDON_ABI_VERSION + 1 : ORVANE_ADDON_ABI_VERSION,
    ABI_FAULT == 3 ? (uint32_t)(sizeof(OrvaneAddon) - sizeof(void*)) /* a shorter, older table */
                   : (uint32_t)sizeof(OrvaneAddon),
    1,
    ABI_FAULT == 4 ? 65 : 1,
    ABI_FAULT == 5 ? NULL : formats,
    ABI_FAULT == 6 ? NULL : abi_open,
    abi_read,
    abi_close,
};

__attribute__((visibility("default"))) const OrvaneAddon* orvane_addon_entry(void)
{
    mark("entry");
    return ABI_FAULT == 7 ? NULL : &table;
}
