// corvane-cli update check|download against a release service on 127.0.0.1.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "release_service.h"
#include "runtime/json.h"
#include "support/sim_process.h"

namespace fs = std::filesystem;
using corvane::json;
using corvane::testing::program_path;
using corvane::testing::release_service;
using corvane::testing::run_command;
using corvane::testing::signing_key;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A text distinct enough to be searched for in the output; the tests require that it does not turn
// up there.
const char* const app_secret = "CLISECRET0123456789ABCDEFG";

// Runs corvane-cli against a release service started for each test. Settings, cache and the
// service's files live below one temporary root, and the environment given to the program points
// it there.
class UpdateCommands : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("corvane-cli-update-" + std::to_string(::getpid()));
        // The name holds only the process number, so remains of an earlier run with the same
        // number are cleared first.
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        fs::permissions(root_, fs::perms::owner_all);
        service_ = std::make_unique<release_service>(root_);
        installer_ = "#!/bin/sh\necho installing\n";
        // Written after the service has started, since its address and certificate go into the
        // settings. The public key belongs to `key_`, which signs what the tests publish.
        const json settings{{"base_url", service_->base_url()},
                            {"firmware_id", "FW0123456789ABCDEFGH"},
                            {"app_id", "1234567890123456789"},
                            {"app_secret", app_secret},
                            {"public_key", key_.public_key_base64()},
                            {"ca_file", service_->certificate_file().string()}};
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its mode changes and the program reads it.
        std::ofstream(settings_file()) << settings.dump();
        ::chmod(settings_file().c_str(), 0600);
    }
    void TearDown() override {
        // The service stops before the directory it was given disappears.
        service_.reset();
        fs::remove_all(root_);
    }

    fs::path settings_file() const { return root_ / "home" / "update.json"; }
    // The program derives this folder from XDG_CACHE_HOME, so the path must agree with the one set
    // in update().
    fs::path download_dir() const { return root_ / "cache" / "corvane_upgrade"; }

    // The signature is served at the installer's link with ".sig" added. It is passed in
    // separately so that a test can publish one that does not match. Publishing again changes what
    // the next run sees.
    void publish(const std::string& version, const std::string& installer, const std::string& signature) {
        service_->answer("/api/v1/release/last",
                         {200, json{{"firmware_version", version},
                                    {"link", service_->base_url() + "/files/setup.run"}}
                                   .dump()});
        service_->answer("/files/setup.run", {200, installer});
        service_->answer("/files/setup.run.sig", {200, signature});
    }

    // The exit status; standard output and error together in `output_`.
    int update(const std::string& command) {
        return run_command("CORVANE_HOME='" + (root_ / "home").string() + "' XDG_CACHE_HOME='" +
                               (root_ / "cache").string() + "' '" + program_path("corvane-cli").string() +
                               "' update " + command + " 2>&1",
                           &output_);
    }

    fs::path root_;
    std::unique_ptr<release_service> service_;
    signing_key key_;
    std::string installer_;
    std::string output_;
};

}  // namespace

TEST_F(UpdateCommands, DownloadFetchesAndVerifiesASignedInstaller) {
    publish("6.10.0", installer_, key_.sign_base64(installer_));
    EXPECT_EQ(update("download"), 0) << output_;
    // The whole output is compared, so the order of the notices and their width count too: the
    // percentage is padded to three places.
    EXPECT_EQ(output_, "  0% Now is in checking for update...\n"
                       " 50% Downloading...6.10.0\n"
                       "100% Download success finished: 6.10.0\n"
                       "installer: " + (download_dir() / "setup.run").string() + "\n");
    EXPECT_TRUE(fs::exists(download_dir() / "setup.run"));
    // setup.ini holds just the program's directory, without a line end. It is compared with the
    // directory of this test program, so both must be built into the same one.
    EXPECT_EQ(fs::read_symlink("/proc/self/exe").parent_path().string(),
              [&] {
                  std::ifstream in(download_dir() / "setup.ini");
                  return std::string(std::istreambuf_iterator<char>(in), {});
              }());
}

TEST_F(UpdateCommands, DownloadRefusesATamperedInstaller) {
    // The signature is made for the installer without the added line, so the bytes served no
    // longer match it. The script is only downloaded, not run.
    publish("6.10.0", installer_ + "rm -rf ~\n", key_.sign_base64(installer_));
    EXPECT_EQ(update("download"), 1);
    EXPECT_THAT(output_, HasSubstr("100% Error while in download..\n"));
    EXPECT_THAT(output_, HasSubstr("signature does not hold"));
    EXPECT_FALSE(fs::exists(download_dir() / "setup.run"));
    EXPECT_THAT(output_, Not(HasSubstr(app_secret)));
}

TEST_F(UpdateCommands, CheckNamesTheNewerReleaseOrTheNewestVersion) {
    publish("6.10.0", installer_, key_.sign_base64(installer_));
    EXPECT_EQ(update("check"), 0);
    EXPECT_EQ(output_, "  0% Now is in checking for update...\n100% New version available: 6.10.0\n");
    EXPECT_FALSE(fs::exists(download_dir()));

    // The installed version must lie below 6.10.0 but not below 6.9.5. Compared as text, 6.10.0
    // would sort before 6.9.5 and the two checks could not both hold, so the parts must be
    // compared as numbers.
    publish("6.9.5", installer_, key_.sign_base64(installer_));
    EXPECT_EQ(update("check"), 0);
    EXPECT_EQ(output_, "  0% Now is in checking for update...\n100% It is newest version!\n");
}

TEST_F(UpdateCommands, TheSecretAppearsNowhereEvenWhenTheServiceFails) {
    service_->answer("/api/v1/release/last", {500, std::string("echo: ") + app_secret});
    EXPECT_EQ(update("check"), 1);
    EXPECT_THAT(output_, HasSubstr("100% The update check could not run: "));
    EXPECT_THAT(output_, Not(HasSubstr("It is newest version!")));
    EXPECT_THAT(output_, HasSubstr("HTTP 500"));
    EXPECT_THAT(output_, Not(HasSubstr(app_secret)));

    ::chmod(settings_file().c_str(), 0644);
    EXPECT_EQ(update("check"), 1);
    EXPECT_THAT(output_, HasSubstr("other users may read"));
    EXPECT_THAT(output_, Not(HasSubstr(app_secret)));
}
