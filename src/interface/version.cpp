#include "interface/version.h"

namespace morva {

void fillVersion(MorvaVersion* v, uint32_t apiVersion) {
    if (!v) return;
    // Field by field: the padding and, below 0x10001, bytes 52..59 stay as the caller left them.
    v->packageVersion = apiVersion >= 0x10001 ? 19 : 0;
    v->platformName = "SSE2";
    v->versionMajor = 6;
    v->versionMinor = 1;
    v->versionPatch = 0;
    v->versionSuffix = "";
    v->buildDate = "Apr 10 2018";
    v->buildNumber = 41380760;
    if (apiVersion >= 0x10001) {
        v->reserved = 0;
        v->apiVersion = 0x10006;
    }
}

}  // namespace morva
