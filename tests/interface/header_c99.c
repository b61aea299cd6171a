/* Compiled as C99 with every warning an error: the public header must stand on its own. */
#include "morva/morva.h"

#include <stdio.h>
#include <string.h>

int main(void) {
    MorvaVersion v;
    MorvaContext* ctx = NULL;
    memset(&v, 0, sizeof v);
    morvaGetCurrentVersionImpl(&v, 0x10001);
    if (strcmp(v.platformName, "SSE2") != 0 || v.packageVersion != 19) return 1;
    if (morvaContextInit(&ctx) != MorvaSuccess) return 2;
    if (morvaContextRelease(ctx) != MorvaSuccess) return 3;
    printf("morva %u.%u.%u\n", v.versionMajor, v.versionMinor, v.versionPatch);
    return 0;
}
