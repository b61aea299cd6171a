/*
 * Morva: a procedural texture engine that renders compiled texture graphs on the CPU.
 *
 * A host creates a context, loads a package (a compiled graph) into a handle, sets input values,
 * asks for outputs, starts rendering and collects pixel buffers. Every function returns a
 * MorvaErrorCode (0 = success) unless said otherwise; a non-zero result means nothing happened,
 * except where a function's comment names an exception.
 *
 * All records are little-endian with natural alignment; their layouts are fixed and asserted below.
 */
#ifndef MORVA_MORVA_H
#define MORVA_MORVA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(MORVA_BUILDING_LIBRARY)
#define MORVA_API __attribute__((visibility("default")))
#else
#define MORVA_API
#endif

typedef struct MorvaContext MorvaContext;
typedef struct MorvaHandle MorvaHandle;

/* Result of every exported function. */
typedef uint32_t MorvaErrorCode;

enum {
    MorvaSuccess = 0,                 /* done or queued */
    MorvaIndexOutOfRange = 1,         /* an input or output index is not below the count */
    MorvaPackageBadMarker = 2,        /* first header word fails its marker test */
    MorvaPackageBadVersion = 3,       /* package format version is not 19 */
    MorvaPackageBadFormat = 4,        /* package format number is not 9 */
    MorvaPackageMisaligned = 6,       /* package address is not a multiple of 16 */
    MorvaInvalidContext = 7,          /* context null or not one of the 8 context slots */
    MorvaInvalidHandle = 9,           /* handle null (or both handles the same for cache transfer) */
    MorvaHandleBusy = 10,             /* the handle is started */
    MorvaInputTypeMismatch = 12,      /* set-input type differs from the input's declared type */
    MorvaNoFreeContext = 15,          /* all 8 context slots are taken */
    MorvaInvalidArgument = 16,        /* required pointer null, count zero, callback index out of range */
    MorvaOutputNotReady = 18,         /* no finished result waiting for a requested output */
    MorvaProcessorUnsupported = 19,   /* the processor lacks SSE2 */
    MorvaSyncPending = 21,            /* a blocking stop or hard switch is already waiting */
    MorvaNoOutputs = 22,              /* an output list of zero entries was pushed */
    MorvaOutputIdNotFound = 23,       /* an output identifier is not in the package */
    MorvaContextLost = 24,            /* the context is marked lost */
    MorvaNotImageInput = 25,          /* the input is not of the image type (5) */
    MorvaImageInputUnbound = 26,      /* the image input lists no node */
    MorvaCacheRecordInvalid = 28,     /* cache-transfer record has a wrong tag or version */
    MorvaCacheRecordEmpty = 29,       /* cache-transfer record says the source holds nothing */
    MorvaApiVersionUnsupported = 30,  /* interface version outside 0x10000..0x1FFFF */
    MorvaInvalidReserved = 31,        /* the reserved argument is neither 0 nor -1 */
    MorvaPackagePlatformMismatch = 32,/* package platform byte is not 1 */
    MorvaPackageTargetMismatch = 33,  /* target word is not 3, or the processor lacks what the code needs */
    MorvaInputValueRejected = 34,     /* input type above 10, or the font registration failed */
    /* A package whose counts, offsets or sizes do not fit inside the `size` given to morvaHandleInit,
     * or whose node graph references a node out of range or out of dependency order. */
    MorvaPackageMalformed = 40,
    /* Memory, executable pages or a synchronisation object could not be obtained. */
    MorvaOutOfMemory = 41
};

/* Host callback slots (morvaContextSetCallback). Every slot is optional. */
enum {
    MorvaCallbackProgress = 0,          /* void (MorvaHandle*, uint32_t done, uint32_t total) */
    MorvaCallbackOutputReady = 2,       /* void (MorvaHandle*, uint32_t outputIndex, void* requestUserData) */
    MorvaCallbackBudgetExceeded = 3,    /* void (MorvaHandle*, uint32_t which): 0 or 16 */
    MorvaCallbackJobDone = 4,           /* void (MorvaHandle*, void* userData) */
    MorvaCallbackAllocate = 5,          /* void* (size_t size, size_t alignment): all engine memory */
    MorvaCallbackRelease = 6,           /* void (void* p): all engine frees */
    MorvaCallbackOutputLevelBuffer = 8, /* see MorvaOutputLevelBufferFn */
    MorvaCallbackImageInputAcquire = 9, /* see MorvaImageInputAcquireFn */
    MorvaCallbackImageInputRelease = 10,/* void (MorvaHandle*, void* inputUserData, uint32_t input, void* imageRecord) */
    MorvaCallbackCacheSwap = 11,        /* see MorvaCacheSwapFn */
    MorvaCallbackNodeStep = 12,         /* void (MorvaHandle*, void* requestUserData, uint32_t phase, uint32_t node) */
    MorvaCallbackSlotCount = 13         /* slots 1 and 7 are stored but never called */
};

typedef void (*MorvaProgressFn)(MorvaHandle* h, uint32_t done, uint32_t total);
typedef void (*MorvaOutputReadyFn)(MorvaHandle* h, uint32_t outputIndex, void* requestUserData);
typedef void (*MorvaBudgetExceededFn)(MorvaHandle* h, uint32_t which);
typedef void (*MorvaJobDoneFn)(MorvaHandle* h, void* userData);
typedef void* (*MorvaAllocateFn)(size_t size, size_t alignment);
typedef void (*MorvaReleaseFn)(void* p);
/* Called before an output level is written; may return memory for that level (and change its row
 * pitch through *pitch), or null to let the engine allocate the whole result itself. */
typedef void* (*MorvaOutputLevelBufferFn)(MorvaHandle* h, void* requestUserData, uint32_t outputIndex,
                                          uint32_t level, uint32_t* pitch, size_t size, size_t alignment);
/* Called when a bitmap-input node reading an image input is set up; the host may replace the image
 * description (*imageRecord starts as the input's value) and supply the pixel pointer. */
typedef void (*MorvaImageInputAcquireFn)(MorvaHandle* h, void* inputUserData, uint32_t inputIndex,
                                         void** imageRecord, void** pixels);
typedef void (*MorvaImageInputReleaseFn)(MorvaHandle* h, void* inputUserData, uint32_t inputIndex,
                                         void* imageRecord);
/* event 1: a cached result is handed out (copy `size` bytes from `pixels` now); event 6: it is needed
 * again (fill `size` bytes at `pixels`); event 4: the handed-out copy is no longer needed. */
typedef void (*MorvaCacheSwapFn)(MorvaHandle* h, uint32_t event, uint32_t nodeIndex, void* pixels, uint32_t size);
typedef void (*MorvaNodeStepFn)(MorvaHandle* h, void* requestUserData, uint32_t phase, uint32_t nodeIndex);

/* Filled by the version functions; the caller owns the storage. */
typedef struct MorvaVersion {
    uint32_t packageVersion;   /* 0, or 19 from morvaGetCurrentVersionImpl at interface version >= 0x10001 */
    uint32_t pad0;
    const char* platformName;  /* "SSE2" */
    uint32_t versionMajor;     /* 6 */
    uint32_t versionMinor;     /* 1 */
    uint32_t versionPatch;     /* 0 */
    uint32_t pad1;
    const char* versionSuffix; /* "" */
    const char* buildDate;     /* "Apr 10 2018" */
    uint32_t buildNumber;      /* 41380760 */
    uint32_t reserved;         /* 0; written only at interface version >= 0x10001 */
    uint32_t apiVersion;       /* 0x10006; written only at interface version >= 0x10001 */
    uint32_t pad2;
} MorvaVersion;

typedef struct MorvaPackageDesc {
    uint32_t outputCount;
    uint32_t inputCount;
    uint16_t formatNumber;     /* 9 */
    uint8_t formatVersion;     /* 19 */
    uint8_t unused[5];         /* not written */
} MorvaPackageDesc;

typedef struct MorvaOutputDesc {
    uint32_t outputId;
    uint32_t width;            /* 0 when the output's size is dynamic */
    uint32_t height;
    uint8_t outputFormat;      /* host bitmap format code */
    uint8_t mipmapCount;       /* 0 = the full chain */
    uint8_t pad[2];
    uint32_t outputState;      /* 0 no result, 1 ready, 2 taken */
} MorvaOutputDesc;

typedef struct MorvaInputDesc {
    uint32_t inputId;
    uint32_t inputType;        /* 0..15; 0..10 in use */
    const void* currentValue;  /* the input's value words inside the handle, valid for its life */
} MorvaInputDesc;

/* What a host hands an image input: the value of a set-input of type 5 is a pointer to this record
 * (kept valid, with its pixels, while the handle may read it), and an acquire callback may point
 * *imageRecord at one. pixelFormat codes: 0 RGBA8, 4 RGBX8, 8 RGB8, 16 RGBA16, 20 RGBX16, 24 RGB16,
 * 64 RGBA32F, 68 RGBX32F, 72 RGB32F, 80 RGBA16F, 84 RGBX16F, 88 RGB16F (rows of `width` pixels, no
 * padding); 12 L8, 28 L16, 76 L32F, 92 L16F; 1 BC1, 5/9 BC2, 13/17 BC3, 25 BC4, 21 BC5 (rows of 4 x 4
 * blocks); 2 a baseline JPEG stream (its size is read from the stream; width and height are not
 * looked at). Any other code gives no picture. */
typedef struct MorvaImageInput {
    const void* data;          /* pixels, blocks or the JPEG stream */
    uint32_t dataSize;         /* bytes at data; 0 = not given. When given it bounds every read: a
                                  JPEG stream is read no further, and pixels the sizes describe that do
                                  not fit give no picture. Without it a JPEG stream is read up to
                                  what its frame needs, its header found within its first 64 KiB. */
    uint8_t unused12;
    uint8_t channelOrder;      /* codes 0, 4, 8: bits 0-1, 2-3, 4-5, 6-7 name the source byte of R, G,
                                  B, A; 0 means the identity (R, G, B, A) */
    uint8_t unused14[2];
    uint32_t width;
    uint32_t height;
    uint8_t pixelFormat;
    uint8_t mipmapCount;       /* 1 */
    uint8_t unused26[6];
} MorvaImageInput;

typedef struct MorvaInputImageDesc {
    uint8_t unused[16];
    uint32_t width;            /* 0 when the bitmap node's size is dynamic */
    uint32_t height;
    uint8_t pixelFormat;       /* host bitmap format code */
    uint8_t mipmapCount;       /* always 1 */
    uint8_t pad[6];
} MorvaInputImageDesc;

/* One finished output. `buffer` holds every level, level 0 first; the host owns it once taken and
 * frees it with morvaContextTextureRelease. */
typedef struct MorvaOutputResult {
    void* buffer;
    uint16_t width;
    uint16_t height;
    uint8_t outputFormat;
    uint8_t channelOrder;      /* 0xE4 (R,G,B,A), 0 for greyscale and block-compressed formats */
    uint8_t mipmapCount;       /* levels produced */
    uint8_t pad;
} MorvaOutputResult;

/* Limits of a handle: per-worker exclusion bytes and the image memory budgets. */
typedef struct MorvaHardResources {
    uint8_t unused0[4];
    uint8_t workerExcluded[68]; /* byte i for worker i: 1 excludes it; byte 0 = 1 pauses rendering */
    uint64_t imageMemoryBudget; /* bytes; 0 = unlimited */
    uint64_t secondaryBudget;   /* 0 = unlimited */
    uint8_t unused1[24];
} MorvaHardResources;

/* Maps cached results and values of an old handle (source) onto a new one (destination). The
 * variable-length tables follow the fixed header in memory. */
typedef struct MorvaCacheTransferRecord {
    uint32_t tag;              /* 0x434D4150 */
    uint32_t recordVersion;    /* 0x10000..0x1FFFF */
    uint32_t present;          /* 0: the source holds nothing to move */
    uint32_t unused;
    uint32_t nodePairCount;
    uint32_t valuePairCount;
    uint32_t invalidateCount;
    uint32_t conditionalBytes;
    uint32_t valueBytes;
    /* then: node pairs, value pairs, invalidated nodes, conditional entries, value entries */
} MorvaCacheTransferRecord;

/* Flags of morvaHandlePushOutputs. MorvaOutputsHint: a hint request computes nothing; until the
 * render loop retires it, the results it names stay cached (see README, "What the cache keeps"). */
enum { MorvaOutputsById = 0x2, MorvaOutputsHint = 0x800, MorvaOutputsReadLater = 0x1000 };
/* Flags of morvaHandlePushSetInput. */
enum { MorvaSetInputNoValue = 0x800 };
/* Flags of morvaHandleStart. */
enum { MorvaStartAsync = 0x1, MorvaStartStayAlive = 0x2 };
/* Flag of morvaHandleGetOutputs. */
enum { MorvaGetOutputById = 0x2 };

/* ---- Contexts ---- */

/* Same as morvaContextInitImpl(out, NULL, 0x10000, -1). */
MORVA_API MorvaErrorCode morvaContextInit(MorvaContext** out);
/* Claims one of the 8 context slots and starts its workers. out null: 16; apiVersion not 0x1xxxx: 30;
 * reserved not 0 or -1: 31; no free slot: 15; no SSE2: 19. `ignored` is not read. */
MORVA_API MorvaErrorCode morvaContextInitImpl(MorvaContext** out, void* ignored, uint32_t apiVersion,
                                              int32_t reserved);
/* Stops the context's workers and frees its slot; its handles must be released first. Not a slot, or a
 * slot already released: 7; a handle of it still started: 10 (nothing is released). */
MORVA_API MorvaErrorCode morvaContextRelease(MorvaContext* ctx);
/* Stores fn (null clears) in callback slot index 0..12. ctx null: 7; index out of range: 16. */
MORVA_API MorvaErrorCode morvaContextSetCallback(MorvaContext* ctx, int32_t index, void* fn);
/* Frees engine-allocated memory through callback slot 6 or the default free. ctx null: 7. */
MORVA_API MorvaErrorCode morvaContextMemoryFree(MorvaContext* ctx, void* p);
/* Frees an output result's buffer (the record itself is not touched). ctx null: 7; r or buffer null: 16. */
MORVA_API MorvaErrorCode morvaContextTextureRelease(MorvaContext* ctx, MorvaOutputResult* r);
/* Reports a lost context (24); restores nothing. ctx null: 7. */
MORVA_API MorvaErrorCode morvaContextRestoreStates(MorvaContext* ctx);
/* There is no graphics device: always null. */
MORVA_API void* morvaContextGetOpaqueGraphicsDevice(MorvaContext* ctx);

/* ---- Version ---- */

/* Fills the fields at bytes 0..51 of v (null: nothing). */
MORVA_API void morvaGetCurrentVersion(MorvaVersion* v);
/* As morvaGetCurrentVersion; at apiVersion >= 0x10001 also packageVersion = 19, reserved = 0 and
 * apiVersion = 0x10006. */
MORVA_API void morvaGetCurrentVersionImpl(MorvaVersion* v, uint32_t apiVersion);

/* ---- Handles ---- */

/* Loads a package (16-byte aligned, `size` bytes, kept valid and unchanged while the handle lives).
 * out null: 9; ctx null or not a live context of the pool: 7; package null: 16; misaligned: 6; then
 * 2, 4, 3, 32, 33 from the package checks; MorvaPackageMalformed for a package that does not fit its
 * size; MorvaOutOfMemory.
 * hard may be null (no limits). */
MORVA_API MorvaErrorCode morvaHandleInit(MorvaHandle** out, MorvaContext* ctx, const void* package,
                                         size_t size, const MorvaHardResources* hard);
/* Frees a handle that is not started. null: 9; started: 10. */
MORVA_API MorvaErrorCode morvaHandleRelease(MorvaHandle* h);
/* h null: 9; d null: 16. */
MORVA_API MorvaErrorCode morvaHandleGetDesc(MorvaHandle* h, MorvaPackageDesc* d);
/* h null: 9; index >= output count: 1; d null: 16. */
MORVA_API MorvaErrorCode morvaHandleGetOutputDesc(MorvaHandle* h, uint32_t index, MorvaOutputDesc* d);
/* h null: 9; index >= input count: 1; d null: 16. */
MORVA_API MorvaErrorCode morvaHandleGetInputDesc(MorvaHandle* h, uint32_t index, MorvaInputDesc* d);
/* h null: 9; index >= input count: 1; d null: 16; not an image input: 25; bound to no node: 26. */
MORVA_API MorvaErrorCode morvaHandleGetInputImageDesc(MorvaHandle* h, uint32_t index, MorvaInputImageDesc* d);
/* The context the handle was made in, or null for a null handle. */
MORVA_API MorvaContext* morvaHandleGetParentContext(MorvaHandle* h);
/* h null: 9. */
MORVA_API MorvaErrorCode morvaHandleSetUserData(MorvaHandle* h, void* data);
/* h null: 9; out null: 16. */
MORVA_API MorvaErrorCode morvaHandleGetUserData(MorvaHandle* h, void** out);
/* Moves cached results, values and fonts from src to dst. dst or src null, or equal: 9; rec null: 16;
 * either started: 10; bad tag or version: 28; nothing present: 29. */
MORVA_API MorvaErrorCode morvaHandleTransferCache(MorvaHandle* dst, MorvaHandle* src,
                                                  const MorvaCacheTransferRecord* rec);

/* ---- Commands (queued; safe from any thread) ---- */

/* Requests outputs: `list` holds output indices, or identifiers with MorvaOutputsById; null means all
 * outputs. With MorvaOutputsReadLater (and not by id) the list is read when the render loop reaches
 * it. h null: 9; index out of range: 1; identifier not found: 23; count 0 with a list: 22. */
MORVA_API MorvaErrorCode morvaHandlePushOutputs(MorvaHandle* h, uint32_t flags, const uint32_t* list,
                                                uint32_t count, void* userData);
/* Sets an input. h null: 9; index out of range: 1; value null (without MorvaSetInputNoValue, type not
 * 5): 16; type differs from the declared type: 12; declared type above 10: 34. For fonts (type 7) the
 * font is registered at once; 34 when that fails, the command being queued all the same. */
MORVA_API MorvaErrorCode morvaHandlePushSetInput(MorvaHandle* h, uint32_t flags, uint32_t index,
                                                 uint32_t type, const void* value, void* userData);
/* h null: 9. */
MORVA_API MorvaErrorCode morvaHandleFlush(MorvaHandle* h);
/* h null: 9. */
MORVA_API MorvaErrorCode morvaHandleSyncSetLabel(MorvaHandle* h, uint64_t label);
/* The label of the last sync command the render loop passed (0 before any). h null: 9; out null: 16. */
MORVA_API MorvaErrorCode morvaHandleSyncGetLabel(MorvaHandle* h, uint64_t* out);

/* ---- Render control ---- */

/* Runs the render loop: on this thread (returns when it ends), or on a render thread with
 * MorvaStartAsync. MorvaStartStayAlive keeps an asynchronous loop waiting for work. h null: 9; context
 * lost: 24; already started: 10 (stay-alive is still applied). */
MORVA_API MorvaErrorCode morvaHandleStart(MorvaHandle* h, uint32_t flags);
/* Queues a stop when started; mode 0 on an asynchronous handle blocks until the render thread has
 * executed it, except when called on the render thread itself (from a callback): it is then queued
 * and executed when the callback returns. h null: 9; a blocking wait already pending: 21. */
MORVA_API MorvaErrorCode morvaHandleStop(MorvaHandle* h, uint32_t mode);
/* Queues a hard-resource switch: `now` at once, `later` after delayMicroseconds (null records stand
 * for the initial one). mode 0 blocks as in morvaHandleStop (not on the render thread itself). h null:
 * 9; context lost: 24; 21. */
MORVA_API MorvaErrorCode morvaHandleSwitchHard(MorvaHandle* h, uint32_t mode, const MorvaHardResources* now,
                                               const MorvaHardResources* later, uint32_t delayMicroseconds);
/* State bits of the render loop and the handle's user data; both out-pointers optional. h null: 9. */
MORVA_API MorvaErrorCode morvaHandleGetState(MorvaHandle* h, void** userData, uint32_t* state);
/* Takes finished results of outputs first .. first+count-1 (or the one output with identifier `first`
 * under MorvaGetOutputById) into out[]. h null: 9; id not found: 23; range past the end: 1; count 0 or
 * out null: 16; an output without a waiting result: 18 (earlier outputs stay taken). */
MORVA_API MorvaErrorCode morvaHandleGetOutputs(MorvaHandle* h, uint32_t flags, uint32_t first, uint32_t count,
                                               MorvaOutputResult* out);

#ifdef __cplusplus
}
#endif

/* Record layouts are part of the interface. */
#if defined(__cplusplus)
#define MORVA_ASSERT(c, m) static_assert(c, m)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define MORVA_ASSERT(c, m) _Static_assert(c, m)
#else
/* C99: an array of negative size fails to compile. */
#define MORVA_ASSERT_JOIN2(a, b) a##b
#define MORVA_ASSERT_JOIN(a, b) MORVA_ASSERT_JOIN2(a, b)
#define MORVA_ASSERT(c, m) typedef char MORVA_ASSERT_JOIN(morva_layout_check_, __LINE__)[(c) ? 1 : -1]
#endif
MORVA_ASSERT(offsetof(MorvaVersion, platformName) == 8 && offsetof(MorvaVersion, versionMajor) == 16 &&
             offsetof(MorvaVersion, versionSuffix) == 32 && offsetof(MorvaVersion, buildDate) == 40 &&
             offsetof(MorvaVersion, buildNumber) == 48 && offsetof(MorvaVersion, reserved) == 52 &&
             offsetof(MorvaVersion, apiVersion) == 56, "MorvaVersion layout");
MORVA_ASSERT(offsetof(MorvaPackageDesc, formatNumber) == 8 && offsetof(MorvaPackageDesc, formatVersion) == 10,
             "MorvaPackageDesc layout");
MORVA_ASSERT(offsetof(MorvaOutputDesc, outputFormat) == 12 && offsetof(MorvaOutputDesc, mipmapCount) == 13 &&
             offsetof(MorvaOutputDesc, outputState) == 16, "MorvaOutputDesc layout");
MORVA_ASSERT(offsetof(MorvaInputDesc, currentValue) == 8, "MorvaInputDesc layout");
MORVA_ASSERT(sizeof(MorvaInputImageDesc) == 32 && offsetof(MorvaInputImageDesc, width) == 16 &&
             offsetof(MorvaInputImageDesc, pixelFormat) == 24, "MorvaInputImageDesc layout");
MORVA_ASSERT(sizeof(MorvaOutputResult) == 16 && offsetof(MorvaOutputResult, width) == 8 &&
             offsetof(MorvaOutputResult, outputFormat) == 12 && offsetof(MorvaOutputResult, mipmapCount) == 14,
             "MorvaOutputResult layout");
MORVA_ASSERT(sizeof(MorvaHardResources) == 112 && offsetof(MorvaHardResources, workerExcluded) == 4 &&
             offsetof(MorvaHardResources, imageMemoryBudget) == 72, "MorvaHardResources layout");
MORVA_ASSERT(sizeof(MorvaCacheTransferRecord) == 36, "MorvaCacheTransferRecord layout");
#undef MORVA_ASSERT

#endif /* MORVA_MORVA_H */
