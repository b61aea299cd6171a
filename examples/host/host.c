/*
 * A small host of the Morva engine in plain C99: loads a package, prints what it holds and, when
 * asked with -o <dir>, renders every output and writes it to <dir>: PGM or PPM files for 8-bit
 * grey and colour outputs, raw files (every mip level, level 0 first) for the others.
 *
 *   morva_host_example package.mpk [-o dir]
 */
#define _POSIX_C_SOURCE 200112L
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "morva/morva.h"

static int fail(const char* what, MorvaErrorCode code) {
    fprintf(stderr, "%s failed with result code %u\n", what, (unsigned)code);
    return 1;
}

/* The whole file in a block at a 16-byte aligned address, as the engine requires. */
static void* readPackage(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    void* block = NULL;
    long n;
    if (!f) {
        fprintf(stderr, "cannot open %s: %s\n", path, strerror(errno));
        return NULL;
    }
    if (fseek(f, 0, SEEK_END) != 0 || (n = ftell(f)) < 0 || fseek(f, 0, SEEK_SET) != 0) {
        fprintf(stderr, "cannot read %s\n", path);
        fclose(f);
        return NULL;
    }
    if (posix_memalign(&block, 16, n > 0 ? (size_t)n : 1) != 0) {
        fprintf(stderr, "out of memory\n");
        fclose(f);
        return NULL;
    }
    if (fread(block, 1, (size_t)n, f) != (size_t)n) {
        fprintf(stderr, "cannot read %s\n", path);
        free(block);
        fclose(f);
        return NULL;
    }
    fclose(f);
    *size = (size_t)n;
    return block;
}

/* Bytes per pixel (or per 4 x 4 block) of a delivered host format; *block says which. */
static unsigned unitBytes(unsigned code, int* block) {
    *block = 0;
    switch (code & ~0x20u) {
    case 1: case 25: *block = 1; return 8;
    case 5: case 9: case 13: case 17: case 21: *block = 1; return 16;
    case 12: return 1;
    case 28: case 92: return 2;
    case 76: return 4;
    case 16: case 80: return 8;
    case 64: return 16;
    default: return 4; /* RGBA8, also for codes the engine does not know */
    }
}

/* Size of all levels: each side halves per level down to 1; blocks cover 4 x 4 pixels. */
static size_t chainBytes(const MorvaOutputResult* r, size_t* level0) {
    int block;
    unsigned unit = unitBytes(r->outputFormat, &block), k, levels = r->mipmapCount ? r->mipmapCount : 1;
    size_t total = 0;
    for (k = 0; k < levels; ++k) {
        size_t w = r->width >> k, h = r->height >> k, bytes;
        if (w < 1) w = 1;
        if (h < 1) h = 1;
        if (block) { w = (w + 3) / 4; h = (h + 3) / 4; }
        bytes = w * h * unit;
        if (k == 0) *level0 = bytes;
        total += bytes;
    }
    return total;
}

static int writeResult(const char* dir, uint32_t id, const MorvaOutputResult* r) {
    char path[4096];
    FILE* f;
    size_t level0 = 0, total = chainBytes(r, &level0), i, pixels = (size_t)r->width * r->height;
    unsigned code = r->outputFormat & ~0x20u;
    int ok;
    const unsigned char* p = (const unsigned char*)r->buffer;
    const char* ext = code == 12 ? "pgm" : code == 0 ? "ppm" : "raw";
    if ((size_t)snprintf(path, sizeof path, "%s/%u.%s", dir, (unsigned)id, ext) >= sizeof path) {
        fprintf(stderr, "the output path is too long\n");
        return 1;
    }
    f = fopen(path, "wb");
    if (!f) {
        fprintf(stderr, "cannot open %s: %s\n", path, strerror(errno));
        return 1;
    }
    if (code == 12) {
        ok = fprintf(f, "P5\n%u %u\n255\n", r->width, r->height) > 0 && fwrite(p, 1, pixels, f) == pixels;
    } else if (code == 0) {
        /* PPM has no alpha: R, G, B of each pixel */
        ok = fprintf(f, "P6\n%u %u\n255\n", r->width, r->height) > 0;
        for (i = 0; ok && i < pixels; ++i) ok = fwrite(p + 4 * i, 1, 3, f) == 3;
    } else {
        ok = fwrite(p, 1, total, f) == total;
    }
    if (fclose(f) != 0 || !ok) {
        fprintf(stderr, "cannot write %s\n", path);
        return 1;
    }
    printf("wrote %s\n", path);
    return 0;
}

static const char* typeName(uint32_t t) {
    static const char* const names[] = {"float", "vec2", "vec3", "vec4", "int", "image",
                                        "pointer", "font", "ivec2", "ivec3", "ivec4"};
    return t < sizeof names / sizeof names[0] ? names[t] : "other";
}

static int run(MorvaContext* ctx, const void* package, size_t size, const char* outDir) {
    MorvaHandle* h = NULL;
    MorvaPackageDesc pd;
    MorvaVersion v;
    MorvaErrorCode c;
    uint32_t i;
    int failures = 0;

    memset(&v, 0, sizeof v);
    morvaGetCurrentVersionImpl(&v, 0x10001);
    printf("engine %s %u.%u.%u%s build %u (%s) interface 0x%X package version %u\n", v.platformName,
           (unsigned)v.versionMajor, (unsigned)v.versionMinor, (unsigned)v.versionPatch, v.versionSuffix,
           (unsigned)v.buildNumber, v.buildDate, (unsigned)v.apiVersion, (unsigned)v.packageVersion);

    if ((c = morvaHandleInit(&h, ctx, package, size, NULL)) != MorvaSuccess) return fail("morvaHandleInit", c);
    if ((c = morvaHandleGetDesc(h, &pd)) != MorvaSuccess) {
        morvaHandleRelease(h);
        return fail("morvaHandleGetDesc", c);
    }
    printf("package format %u version %u: %u outputs, %u inputs\n", (unsigned)pd.formatNumber,
           (unsigned)pd.formatVersion, (unsigned)pd.outputCount, (unsigned)pd.inputCount);
    for (i = 0; i < pd.outputCount; ++i) {
        MorvaOutputDesc d;
        if ((c = morvaHandleGetOutputDesc(h, i, &d)) != MorvaSuccess) { failures += fail("morvaHandleGetOutputDesc", c); continue; }
        printf("  output %u: id %u size %ux%u format %u mipmaps %u%s\n", (unsigned)i, (unsigned)d.outputId,
               (unsigned)d.width, (unsigned)d.height, (unsigned)d.outputFormat, (unsigned)d.mipmapCount,
               d.mipmapCount == 0 ? " (full chain)" : "");
    }
    for (i = 0; i < pd.inputCount; ++i) {
        MorvaInputDesc d;
        if ((c = morvaHandleGetInputDesc(h, i, &d)) != MorvaSuccess) { failures += fail("morvaHandleGetInputDesc", c); continue; }
        printf("  input %u: id %u type %u (%s)\n", (unsigned)i, (unsigned)d.inputId, (unsigned)d.inputType,
               typeName(d.inputType));
    }

    if (outDir && !failures) {
        if ((c = morvaHandlePushOutputs(h, 0, NULL, 0, NULL)) != MorvaSuccess) failures += fail("morvaHandlePushOutputs", c);
        else if ((c = morvaHandleStart(h, 0)) != MorvaSuccess) failures += fail("morvaHandleStart", c);
        else {
            for (i = 0; i < pd.outputCount; ++i) {
                MorvaOutputDesc d;
                MorvaOutputResult r;
                memset(&r, 0, sizeof r);
                if ((c = morvaHandleGetOutputDesc(h, i, &d)) != MorvaSuccess) { failures += fail("morvaHandleGetOutputDesc", c); continue; }
                if ((c = morvaHandleGetOutputs(h, 0, i, 1, &r)) != MorvaSuccess) {
                    fprintf(stderr, "output %u (id %u) was not delivered: result code %u\n", (unsigned)i,
                            (unsigned)d.outputId, (unsigned)c);
                    ++failures;
                    continue;
                }
                if (!r.buffer || r.width == 0 || r.height == 0) {
                    fprintf(stderr, "output %u came back empty\n", (unsigned)i);
                    ++failures;
                } else {
                    failures += writeResult(outDir, d.outputId, &r);
                }
                if (r.buffer && (c = morvaContextTextureRelease(ctx, &r)) != MorvaSuccess)
                    failures += fail("morvaContextTextureRelease", c);
            }
        }
    }
    if ((c = morvaHandleRelease(h)) != MorvaSuccess) failures += fail("morvaHandleRelease", c);
    return failures ? 1 : 0;
}

int main(int argc, char** argv) {
    const char* packagePath = NULL;
    const char* outDir = NULL;
    MorvaContext* ctx = NULL;
    MorvaErrorCode c;
    void* package;
    size_t size = 0;
    int i, result;
    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) outDir = argv[++i];
        else if (!packagePath && argv[i][0] != '-') packagePath = argv[i];
        else {
            fprintf(stderr, "usage: %s package.mpk [-o dir]\n", argv[0]);
            return 2;
        }
    }
    if (!packagePath) {
        fprintf(stderr, "usage: %s package.mpk [-o dir]\n", argv[0]);
        return 2;
    }
    if (outDir && mkdir(outDir, 0777) != 0 && errno != EEXIST) {
        fprintf(stderr, "cannot make the directory %s: %s\n", outDir, strerror(errno));
        return 1;
    }
    package = readPackage(packagePath, &size);
    if (!package) return 1;
    if ((c = morvaContextInit(&ctx)) != MorvaSuccess) {
        free(package);
        return fail("morvaContextInit", c);
    }
    result = run(ctx, package, size, outDir);
    if ((c = morvaContextRelease(ctx)) != MorvaSuccess) result = fail("morvaContextRelease", c);
    free(package);
    return result;
}
