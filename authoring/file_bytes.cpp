#include "file_bytes.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace morva::authoring {

namespace {

std::string sizeText(size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

bool readRegularFile(const std::string& path, size_t limit, std::vector<uint8_t>& bytes, std::string& error) {
    // The checks are made on the opened file, so what is checked is what is read.
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        error = "cannot read " + path + ": " + strerror(errno);
        fclose(f);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + (S_ISDIR(st.st_mode) ? " is a folder" : " is not a regular file");
        fclose(f);
        return false;
    }
    if (uint64_t(st.st_size) > limit) {
        error = path + " is larger than " + sizeText(limit);
        fclose(f);
        return false;
    }
    bytes.resize(size_t(st.st_size));
    const size_t got = bytes.empty() ? 0 : fread(bytes.data(), 1, bytes.size(), f);
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed || got != bytes.size()) {
        error = "cannot read " + path + (failed ? std::string(": ") + strerror(errno) : ": it changed while being read");
        return false;
    }
    return true;
}

}  // namespace morva::authoring
