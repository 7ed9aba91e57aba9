/* The add-on ABI: what a decoder add-on in "Plug-ins" exports.
 *
 * An add-on is a shared object named bass<something>.so that exports one C
 * function, orvane_addon_entry(), returning a pointer to a static
 * OrvaneAddon. The engine checks magic, abi_version and struct_size before it
 * touches anything else, and refuses the file when they do not match.
 *
 * Threads:
 *  - orvane_addon_entry() and the format table are read once, on the thread
 *    that loads the add-on.
 *  - open/read/close of one decoder are called from one thread at a time, but
 *    different decoders may be used on different threads at once: an add-on
 *    keeps no shared mutable state without its own locking.
 *
 * Samples come out interleaved at the file's own rate and channel count in one
 * of the sample formats below; the engine converts to 44100 Hz stereo 16-bit.
 */
#ifndef ORVANE_ADDON_H
#define ORVANE_ADDON_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORVANE_ADDON_MAGIC 0x4E56524Fu /* "ORVN" little-endian */
#define ORVANE_ADDON_ABI_VERSION 1u

/* Sample formats a decoder may deliver. */
enum {
    ORVANE_SAMPLE_S16 = 1,   /* signed 16-bit, native endian */
    ORVANE_SAMPLE_S32 = 2,   /* signed 32-bit, native endian, full scale */
    ORVANE_SAMPLE_FLOAT = 3  /* 32-bit float, -1.0 .. 1.0 */
};

/* Results of open(). */
enum {
    ORVANE_OPEN_OK = 0,
    ORVANE_OPEN_NOT_MINE = 1,  /* not this add-on's format: the engine tries the next */
    ORVANE_OPEN_FILE = 2,      /* the file cannot be opened or read */
    ORVANE_OPEN_CORRUPT = 3,   /* this add-on's format, but unusable */
    ORVANE_OPEN_NO_MEMORY = 4
};

typedef struct OrvaneAddonFormat {
    const char* name; /* display name, e.g. "FLAC" */
    const char* exts; /* patterns joined by ";", e.g. "*.flac" */
} OrvaneAddonFormat;

typedef struct OrvaneStreamInfo {
    uint32_t sample_rate;   /* Hz, 1 .. 384000 */
    uint32_t channels;      /* 1 .. 8 */
    uint32_t sample_format; /* ORVANE_SAMPLE_* */
    uint64_t total_frames;  /* 0 when unknown */
} OrvaneStreamInfo;

typedef struct OrvaneAddon {
    uint32_t magic;        /* ORVANE_ADDON_MAGIC */
    uint32_t abi_version;  /* ORVANE_ADDON_ABI_VERSION */
    uint32_t struct_size;  /* sizeof(OrvaneAddon) */
    uint32_t version;      /* the add-on's own version, free form */
    uint32_t format_count;
    const OrvaneAddonFormat* formats;

    /* Opens path (UTF-8). On success returns a decoder and fills info;
     * otherwise returns NULL and sets *result to an ORVANE_OPEN_* code. */
    void* (*open)(const char* path, OrvaneStreamInfo* info, int* result);

    /* Decodes up to max_frames frames into buffer (room for max_frames *
     * channels samples of the stream's format). Returns the frames written,
     * 0 at the end of the stream, or -1 on an error (treated as the end). */
    long (*read)(void* decoder, void* buffer, size_t max_frames);

    /* Releases a decoder returned by open(). */
    void (*close)(void* decoder);
} OrvaneAddon;

typedef const OrvaneAddon* (*OrvaneAddonEntry)(void);

#define ORVANE_ADDON_ENTRY_SYMBOL "orvane_addon_entry"

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_ADDON_H */
