// Reading the files a graph names (and the tool is given) without trusting them: regular files only,
// never a device, a pipe or a folder, and no more bytes than a limit, so /dev/zero or a huge file is a
// clear error instead of a build that never ends.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace morva::authoring {

constexpr size_t kMaxGraphFileBytes = size_t(64) << 20;   // graph files and their expressions
constexpr size_t kMaxDataFileBytes = size_t(256) << 20;   // pictures and fonts a graph embeds
constexpr size_t kMaxPackageFileBytes = size_t(1) << 30;  // compiled packages

// The whole of the regular file at `path`, at most `limit` bytes. False with a message ("... is a
// folder", "... is larger than 64 MiB", the system's reason) otherwise.
bool readRegularFile(const std::string& path, size_t limit, std::vector<uint8_t>& bytes, std::string& error);

}  // namespace morva::authoring
