#pragma once
// End-to-end test support: a corvane-sim process serving a temporary folder,
// the corvane-sim commands that plug and unplug its devices, and the bytes it
// keeps for each device. The engine's bridge binds to one simulator folder per
// process (CORVANE_SIM), so a test program shares one simulator.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::testing {

class sim_process {
public:
    // Starts `corvane-sim serve --dir <temp> <serve_args>`, waits for its
    // "ready" line and points CORVANE_SIM and CORVANE_HOME of this process at
    // fresh folders.
    explicit sim_process(const std::string& serve_args = "");
    ~sim_process();
    sim_process(const sim_process&) = delete;
    sim_process& operator=(const sim_process&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    const std::filesystem::path& home() const { return home_; }

    // Runs a corvane-sim subcommand against this folder; its standard output
    // (trimmed). Throws std::runtime_error when it exits non-zero.
    std::string run(const std::string& args) const;
    // Plugs a device; its volume name.
    std::string plug(const std::string& args = "") const;
    void unplug(const std::string& volume) const;
    // The simulated flash of a device and its command log.
    std::vector<std::uint8_t> flash_of(const std::string& volume) const;
    std::vector<std::string> command_log(const std::string& volume) const;

    // A sample image made by `corvane-sim make-image OUT <args>` in the home folder.
    std::filesystem::path make_image(const std::string& name, const std::string& args) const;

private:
    std::filesystem::path dir_;
    std::filesystem::path home_;
    int pid_ = -1;
};

// Full path of a program beside the running test (bin/).
std::filesystem::path program_path(const std::string& name);
// A path as one shell word, in single quotes.
std::string quoted(const std::filesystem::path& path);
// Runs a shell command; its exit status and standard output.
int run_command(const std::string& command, std::string* output = nullptr);

// The exit status and output of a program run by `run_program` or
// `run_program_apart`.
struct program_result {
    int status = -1;
    std::string out;
    std::string err;  // kept by `run_program_apart` only
};
// Runs the program `name` beside the running test with `arguments` (already
// quoted for the shell); its standard error is dropped.
program_result run_program(const std::string& name, const std::string& arguments);
// Runs the program `name` beside the running test with `arguments`, its
// standard output and standard error kept apart (the latter passes through a
// file of its own in the folder `scratch`), giving up after `limit_seconds`
// (status 124) so that a hang fails the test. `input`, when given, is a
// redirection of its standard input ("</dev/null").
program_result run_program_apart(const std::string& name, const std::string& arguments,
                                 int limit_seconds, const std::filesystem::path& scratch,
                                 const std::string& input = "");
// Reads a whole file.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
// Reads a whole file as text.
std::string read_text(const std::filesystem::path& path);
// The lines of a text file (none when it cannot be read).
std::vector<std::string> read_lines(const std::filesystem::path& path);

}  // namespace corvane::testing
