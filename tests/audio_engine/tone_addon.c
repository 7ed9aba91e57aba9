/* A decoder add-on for the engine's tests: it "decodes" small text files
 *   TONE <hz> <seconds> <rate> <channels> <s16|s32|float>
 * into a sine of amplitude 0.5, and refuses files starting with "BAD" as
 * corrupt. Built twice: PITCH_FACTOR 2 makes the second copy play an octave
 * higher, so a test can tell which add-on decoded a file. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orvane_addon.h"

#ifndef PITCH_FACTOR
#define PITCH_FACTOR 1
#endif

typedef struct {
    double hz;
    uint64_t total, done;
    uint32_t rate, channels, format;
} Tone;

static void* tone_open(const char* path, OrvaneStreamInfo* info, int* result)
{
    FILE* f = fopen(path, "rb");
    if (!f) {
        *result = ORVANE_OPEN_FILE;
        return NULL;
    }
    char buf[128] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    if (strncmp(buf, "BAD", 3) == 0) {
        *result = ORVANE_OPEN_CORRUPT;
        return NULL;
    }
    double hz = 0, seconds = 0;
    unsigned rate = 0, channels = 0;
    char fmt[16] = {0};
    if (strncmp(buf, "TONE ", 5) != 0 || sscanf(buf + 5, "%lf %lf %u %u %15s", &hz, &seconds, &rate, &channels, fmt) != 5) {
        *result = ORVANE_OPEN_NOT_MINE;
        return NULL;
    }
    Tone* t = calloc(1, sizeof *t);
    if (!t) {
        *result = ORVANE_OPEN_NO_MEMORY;
        return NULL;
    }
    t->hz = hz * PITCH_FACTOR;
    t->rate = rate;
    t->channels = channels;
    t->total = (uint64_t)(seconds * rate);
    t->format = strcmp(fmt, "s32") == 0 ? ORVANE_SAMPLE_S32 : strcmp(fmt, "float") == 0 ? ORVANE_SAMPLE_FLOAT : ORVANE_SAMPLE_S16;
    info->sample_rate = rate;
    info->channels = channels;
    info->sample_format = t->format;
    info->total_frames = t->total;
    *result = ORVANE_OPEN_OK;
    return t;
}

static long tone_read(void* d, void* buffer, size_t max_frames)
{
    Tone* t = d;
    size_t frames = 0;
    for (; frames < max_frames && t->done < t->total; ++frames, ++t->done) {
        double v = 0.5 * sin(2 * M_PI * t->hz * (double)t->done / t->rate);
        for (uint32_t c = 0; c < t->channels; ++c) {
            size_t i = frames * t->channels + c;
            if (t->format == ORVANE_SAMPLE_S32) ((int32_t*)buffer)[i] = (int32_t)(v * 2147483647.0);
            else if (t->format == ORVANE_SAMPLE_FLOAT) ((float*)buffer)[i] = (float)v;
            else ((int16_t*)buffer)[i] = (int16_t)(v * 32767.0);
        }
    }
    return (long)frames;
}

static void tone_close(void* d) { free(d); }

static const OrvaneAddonFormat formats[] = {{"Test tone", "*.tone"}};

static const OrvaneAddon table = {
    ORVANE_ADDON_MAGIC, ORVANE_ADDON_ABI_VERSION, sizeof(OrvaneAddon), 1, 1, formats, tone_open, tone_read, tone_close,
};

__attribute__((visibility("default"))) const OrvaneAddon* orvane_addon_entry(void) { return &table; }
