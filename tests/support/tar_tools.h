#pragma once
// Packages as the usual tar programs make them, for tests that read what
// nobody here wrote: GNU tar, bsdtar and Python's tarfile, each run the way
// people pack a folder (`tar -czf out.upex -C folder .`), so member names
// begin with "./" and the folder itself is a member.

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::testing {

struct tar_tool {
    const char* name;
    // A shell command with OUT and DIR in place of the package and the folder.
    const char* command;
};

// GNU tar, bsdtar and Python's tarfile, in their default and pax formats and
// each of the three compressions.
const std::vector<tar_tool>& common_tar_tools();

// Packs everything below `folder` into `package` with `tool`; its exit status.
int pack_with(const tar_tool& tool, const std::filesystem::path& folder, const std::filesystem::path& package);

}  // namespace corvane::testing
