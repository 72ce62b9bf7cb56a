// The exit statuses corvane-cli and corvane-sim share, run as programs: 0 for
// success and --version, 1 for a failed command, 2 for any bad usage (whatever
// code the command-line parser gives the error itself).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "runtime/version.h"
#include "support/sim_process.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::program_path;
using corvane::testing::run_command;

struct outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program beside the test with `arguments`, giving up after 20 s
// (status 124) so that a hang fails the test instead of stopping it.
outcome run(const std::string& program, const std::string& arguments) {
    const fs::path err =
        fs::temp_directory_path() / ("corvane_exit_status_" + std::to_string(::getpid()) + ".txt");
    outcome result;
    result.status = run_command("timeout 20 '" + program_path(program).string() + "' " + arguments +
                                    " 2>'" + err.string() + "'",
                                &result.out);
    std::ifstream in(err);
    result.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    fs::remove(err);
    return result;
}

TEST(exit_status, VersionPrintsTheProgramVersionAndSucceeds) {
    for (const std::string program : {"corvane-cli", "corvane-cli-full", "corvane-sim"}) {
        SCOPED_TRACE(program);
        const auto result = run(program, "--version");
        EXPECT_EQ(result.status, 0);
        const std::string name = program == "corvane-sim" ? "corvane-sim" : "corvane-cli";
        EXPECT_EQ(result.out, name + " " + program_version + "\n");
        EXPECT_EQ(result.err, "");
    }
}

TEST(exit_status, BadUsageIsStatusTwoWithTheReasonOnStandardError) {
    struct usage_case {
        const char* program;
        const char* arguments;
        const char* reason;  // part of the message on standard error
    };
    const usage_case cases[] = {
        {"corvane-cli", "", "A subcommand is required"},
        {"corvane-cli", "frobnicate", "frobnicate"},                       // unknown command
        {"corvane-cli", "info --bogus /nonexistent/image.up", "--bogus"},  // unknown option
        {"corvane-cli", "info", "FILE is required"},                       // missing argument
        {"corvane-cli", "psm", "subcommand"},  // missing subcommand of a group
        {"corvane-cli", "psm frob", "frob"},   // unknown subcommand of a group
        {"corvane-cli", "psm set /nonexistent/a.up",
         "NAME=HEX is required"},                                       // would wipe every variable
        {"corvane-cli", "psm set /nonexistent/a.up bt=zz", "bt=zz"},    // not hex
        {"corvane-cli", "psm set /nonexistent/a.up bt=123", "bt=123"},  // odd number of digits
        {"corvane-cli", "psm set /nonexistent/a.up bt=00 bt=01", "named twice"},
        {"corvane-cli", "psm unset /nonexistent/a.up", "NAME is required"},
        {"corvane-cli", "package dials /nonexistent/p.upex", "DIAL is required"},
        {"corvane-cli", "--bogus info", "--bogus"},           // unknown option before the command
        {"corvane-cli", "read abc", "abc"},                   // bad number (argument)
        {"corvane-cli", "devices --wait soon", "soon"},       // bad number (option)
        {"corvane-cli", "devices --wait", "--wait"},          // option without its value
        {"corvane-cli", "burn --progress fancy", "fancy"},    // a value outside its choices
        {"corvane-cli", "read 0 --device sim1", "excludes"},  // two ways of naming one device
        {"corvane-cli", "burn --slots 0 --device sim1", "excludes"},
        {"corvane-cli", "records --since yesterday", "yesterday"},  // not a date
        {"corvane-cli", "records --address AA:BB", "AA:BB"},        // not an address
        {"corvane-cli", "records --csv --json", "--json"},          // one output form
        {"corvane-cli", "records export", "--csv"},                 // export needs its folder
        {"corvane-sim", "make-image", "OUT is required"},           // missing argument
        {"corvane-sim", "make-image /nonexistent/out.up --flash-kb many", "many"},  // bad number
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.arguments);
        const auto result = run(c.program, c.arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("--help"), std::string::npos) << result.err;
    }
}

// Every command's help ends with the exit statuses and the environment.
TEST(exit_status, EveryHelpShowsTheExitStatusesAndTheEnvironment) {
    for (const std::string command : {"", "burn", "read", "psm set", "factory run", "image skin"}) {
        SCOPED_TRACE(command);
        const auto result = run("corvane-cli", command + " --help");
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.out.find("Exit status:"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("130/143"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("CORVANE_HOME"), std::string::npos) << result.out;
    }
}

TEST(exit_status, AFailedCommandStaysStatusOne) {
    const auto result = run("corvane-cli", "info /nonexistent/image.up");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err, "");
}

}  // namespace
}  // namespace corvane
