/*
 * Runs one of a fixed set of shell commands that pack a folder, after putting the real paths in
 * place of the words OUT and DIR.
 */
#include "support/tar_tools.h"

#include "support/sim_process.h"

namespace corvane::testing {

const std::vector<tar_tool>& common_tar_tools() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<tar_tool> tools{
        {"gnu_tar_gzip", "tar -czf OUT -C DIR ."},
        {"gnu_tar_pax_xz", "tar --format=posix -cJf OUT -C DIR ."},
        {"gnu_tar_plain_dotted", "tar -cf OUT -C DIR ./restore.up .//dial"},
        {"bsdtar_gzip", "bsdtar -czf OUT -C DIR ."},
        {"bsdtar_ustar_bzip2", "bsdtar --format ustar -cjf OUT -C DIR ."},
        {"python_tarfile_gzip",
         "python3 -c 'import sys, tarfile\n"
         "with tarfile.open(sys.argv[1], \"w:gz\") as t: t.add(sys.argv[2], arcname=\".\")' OUT DIR"},
    };
    return tools;
}

int pack_with(const tar_tool& tool, const std::filesystem::path& folder, const std::filesystem::path& package) {
    std::string command = tool.command;
    for (const auto& [word, path] : {std::pair{std::string("OUT"), package}, std::pair{std::string("DIR"), folder}}) {
        const auto at = command.find(word);
        if (at != std::string::npos) command.replace(at, word.size(), quoted(path));
    }
    // Sends the tool's error output the same way as its normal output.
    return run_command(command + " 2>&1");
}

}  // namespace corvane::testing
