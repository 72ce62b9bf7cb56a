// The update worker against a release service on 127.0.0.1 (HTTPS with a
// certificate made for the test, trusted through the settings' ca_file).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "release_service.h"
#include "runtime/json.h"
#include "util_upgrade/upgrade_worker.h"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing::canned_reply;
using corvane::testing::release_service;
using corvane::testing::signing_key;
using ::testing::ElementsAre;

namespace {

// These have the form the settings reader demands: 20 upper-case letters and digits, 19 digits,
// and 26 upper-case letters and digits. A value of another length would be refused before a
// request is sent.
const char* const firmware_id = "FW0123456789ABCDEFGH";
const char* const app_id = "1234567890123456789";
const char* const app_secret = "TOPSECRET0123456789ABCDEFG";
const char* const release_path = "/api/v1/release/last";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Names of the direct entries only, files and folders alike, so comparing with an exact set also
// shows anything left over. Throws when `dir` does not exist.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// A recorded notice with what upgrade_notice lacks: equality, so that ElementsAre can compare
// whole rows, and the printing below.
struct notice_row {
    int value;
    std::string text;
    bool restart;
    bool operator==(const notice_row&) const = default;
};

std::ostream& operator<<(std::ostream& out, const notice_row& n) {
    return out << "(" << n.value << ", \"" << n.text << "\", " << n.restart << ")";
}

// Gives each test a scratch folder, a running release service, a fresh signing key and settings
// that fit them. A test sets up a release or a bad answer, calls run() and compares the result,
// the notices and the download folder. Notices and console lines pile up over several runs, so a
// test that walks a table clears them itself.
class UpgradeWorker : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running side by side apart; a folder left by an
        // earlier process with the same id is removed first.
        root_ = fs::temp_directory_path() / ("corvane-upgrade-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "cache");
        fs::permissions(root_, fs::perms::owner_all);
        // Comes before write_settings(), as settings() asks the service for its address and
        // certificate file.
        service_ = std::make_unique<release_service>(root_);
        // 100026 bytes, more than the 16384 one TLS record can carry, so the download has to be
        // put together from several.
        installer_ = "#!/bin/sh\necho installing\n" + std::string(100000, 'x');
        write_settings(settings());
    }
    void TearDown() override {
        service_.reset();
        fs::remove_all(root_);
    }

    json settings() const {
        return json{{"base_url", service_->base_url()},
                    {"firmware_id", firmware_id},
                    {"app_id", app_id},
                    {"app_secret", app_secret},
                    {"public_key", key_.public_key_base64()},
                    {"ca_file", service_->certificate_file().string()}};
    }

    void write_settings(const json& values, mode_t mode = 0600) {
        fs::remove(settings_file());
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete when chmod sets the exact mode, which creation alone would leave to the umask.
        std::ofstream(settings_file()) << values.dump();
        ::chmod(settings_file().c_str(), mode);
    }

    fs::path settings_file() const { return root_ / "home" / "update.json"; }
    fs::path download_dir() const { return root_ / "cache" / "corvane_upgrade"; }

    // The service names `version`, and serves the installer and its signature.
    void publish(const std::string& version, const std::string& installer, const std::string& signature) {
        const json answer{{"firmware_version", version}, {"link", service_->base_url() + "/files/setup.run"}};
        service_->answer(release_path, {200, answer.dump()});
        service_->answer("/files/setup.run", {200, installer});
        // The worker looks for the signature at the installer's link with ".sig" added.
        service_->answer("/files/setup.run.sig", {200, signature});
    }

    // Runs the worker on the test's own thread, so the vectors need no lock and are complete on
    // return.
    upgrade_result run(upgrade_mode mode = upgrade_mode::download) {
        upgrade_job job;
        job.mode = mode;
        // As text "6.9.5" would sort after "6.10.0"; by key it is 600090005 against 600100000, so
        // 6.10.0 is the newer release.
        job.own_version = "6.9.5";
        job.settings_file = settings_file();
        job.download_dir = download_dir();
        job.program_dir = "/opt/corvane/bin";
        job.notify = [this](const upgrade_notice& n) { notices_.push_back({n.value, n.text, n.restart}); };
        job.console = [this](const std::string& line) { console_.push_back(line); };
        return run_upgrade(job);
    }

    std::string console_text() const {
        std::string all;
        for (const auto& line : console_) all += line + "\n";
        return all;
    }

    // Sees only what the two vectors hold at the call, so a loop that clears both calls it in
    // every pass.
    void expect_secret_nowhere() const {
        EXPECT_THAT(console_text(), ::testing::Not(::testing::HasSubstr(app_secret)));
        for (const auto& n : notices_) EXPECT_THAT(n.text, ::testing::Not(::testing::HasSubstr(app_secret)));
    }

    fs::path root_;
    std::unique_ptr<release_service> service_;
    signing_key key_;
    std::string installer_;
    std::vector<notice_row> notices_;
    std::vector<std::string> console_;
};

// Spelled out instead of taken from the notice_ constants, so a changed constant makes the tests
// fail. Two of them hold a version, so tests that expect them have to publish 6.10.0.
const notice_row checking{0, "Now is in checking for update...", false};
const notice_row newest{100, "It is newest version!", false};
const notice_row downloading{50, "Downloading...6.10.0", false};
const notice_row failed{100, "Error while in download..", false};
const notice_row finished{100, "Download success finished: 6.10.0", true};
// The last notice of a check that could not run: it names the reason.
const auto could_not_check = ::testing::AllOf(
    ::testing::Field(&notice_row::value, 100),
    ::testing::Field(&notice_row::text, ::testing::StartsWith("The update check could not run: ")),
    ::testing::Field(&notice_row::restart, false));

}  // namespace

TEST_F(UpgradeWorker, ANewerReleaseIsDownloadedVerifiedAndMadeExecutable) {
    // A stale folder with other files (and a folder) is emptied first.
    fs::create_directories(download_dir() / "old" / "deeper");
    std::ofstream(download_dir() / "setup.exe") << "stale";
    std::ofstream(download_dir() / "old" / "deeper" / "file") << "stale";
    publish("6.10.0", installer_, key_.sign_base64(installer_));

    EXPECT_EQ(run(), upgrade_result::downloaded);

    // The sequence is exact: an extra, missing or reordered notice fails. The console text is
    // added to the failure message because it holds the worker's reason.
    EXPECT_THAT(notices_, ElementsAre(checking, downloading, finished)) << console_text();
    EXPECT_EQ(names_in(download_dir()), (std::set<std::string>{"setup.run", "setup.ini"}));
    EXPECT_EQ(read_text(download_dir() / "setup.run"), installer_);
    EXPECT_EQ(read_text(download_dir() / "setup.ini"), "/opt/corvane/bin");
    struct stat st {};
    ASSERT_EQ(::stat(download_dir().c_str(), &st), 0);
    // The mask 07777 keeps the set-id and sticky bits in view, so the mode has to be owner access
    // and nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((download_dir() / "setup.run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // The query: POST, the three keys in order, body "{}", the JSON content type.
    const auto requests = service_->requests();
    // Fatal, since the lines below index the first entry; the release query has to be the first
    // request made.
    ASSERT_GE(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, std::string(release_path) + "?firmware_id=" + firmware_id +
                                      "&app_id=" + app_id + "&app_secret=" + app_secret);
    EXPECT_EQ(requests[0].body, "{}");
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
    expect_secret_nowhere();
}

// Only a real answer that names no newer release is "It is newest version!";
// a check that could not run says so, with the reason, in its last notice.
TEST_F(UpgradeWorker, OnlyARealAnswerEndsAsNewestVersion) {
    struct row {
        const char* what;
        canned_reply reply;
    };
    for (const row& r : {
             row{"the same version", {200, R"({"firmware_version":"6.9.5","link":"https://127.0.0.1:1/x"})"}},
             row{"an older version", {200, R"({"firmware_version":"6.9.4","link":"https://127.0.0.1:1/x"})"}},
         }) {
        notices_.clear();
        service_->answer(release_path, r.reply);
        EXPECT_EQ(run(), upgrade_result::up_to_date) << r.what;
        EXPECT_THAT(notices_, ElementsAre(checking, newest)) << r.what;
    }
    // Several of these name 6.10.0, so a worker that overlooked the flaw would go on to download
    // and not end with the same result. The last row holds the byte 0xff, which occurs in no UTF-8
    // text.
    for (const row& r : {
             row{"status 500", {500, R"({"firmware_version":"6.10.0","link":"https://127.0.0.1:1/x"})"}},
             row{"status 201", {201, R"({"firmware_version":"6.10.0","link":"https://127.0.0.1:1/x"})"}},
             row{"a body that is not JSON", {200, "<html>busy</html>"}},
             row{"a JSON array", {200, "[1,2]"}},
             row{"no link", {200, R"({"firmware_version":"6.10.0"})"}},
             row{"a numeric version", {200, R"({"firmware_version":7,"link":"https://127.0.0.1:1/x"})"}},
             row{"a version part that is not a number",
                 {200, R"({"firmware_version":"6.10.x","link":"https://127.0.0.1:1/x"})"}},
             row{"not UTF-8", {200, "{\"firmware_version\":\"6.10.0\xff\",\"link\":\"https://127.0.0.1:1/x\"}"}},
         }) {
        notices_.clear();
        service_->answer(release_path, r.reply);
        EXPECT_EQ(run(), upgrade_result::check_failed) << r.what;
        EXPECT_THAT(notices_, ElementsAre(checking, could_not_check)) << r.what;
    }
    EXPECT_FALSE(fs::exists(download_dir()));
    // The loops clear only the notices, so the console lines of all rows are searched here.
    expect_secret_nowhere();
}

TEST_F(UpgradeWorker, UnreachableOrUntrustedServiceIsACheckThatCouldNotRun) {
    publish("6.10.0", installer_, key_.sign_base64(installer_));
    struct row {
        const char* what;
        const char* key;
        json value;  // null: the key is removed
    };
    // The third row keeps the port and the trusted certificate and changes the host alone, so the
    // comparison of names is what has to fail.
    for (const row& r : {
             row{"nothing listens", "base_url", "https://127.0.0.1:" + std::to_string(corvane::testing::unused_port())},
             row{"the certificate is not trusted", "ca_file", nullptr},
             row{"the name does not match the certificate", "base_url",
                 "https://localhost:" + service_->base_url().substr(service_->base_url().rfind(':') + 1)},
         }) {
        notices_.clear();
        console_.clear();
        json values = settings();
        // The key is erased, not set to null: a null "ca_file" would be refused while the settings
        // are read, and the query this test is about would never start.
        if (r.value.is_null()) {
            values.erase(r.key);
        } else {
            values[r.key] = r.value;
        }
        write_settings(values);
        EXPECT_EQ(run(), upgrade_result::check_failed) << r.what;
        EXPECT_THAT(notices_, ElementsAre(checking, could_not_check)) << r.what;
        ASSERT_FALSE(notices_.empty());
        // Names the step that failed, which tells this case from refused settings: those give the
        // same result and the same kind of notices.
        EXPECT_THAT(notices_.back().text, ::testing::HasSubstr("release query")) << r.what;
        EXPECT_THAT(console_text(), ::testing::HasSubstr("release query")) << r.what;
        expect_secret_nowhere();
    }
    EXPECT_FALSE(fs::exists(download_dir()));
}

TEST_F(UpgradeWorker, RefusedSettingsNeverReachTheService) {
    publish("6.10.0", installer_, key_.sign_base64(installer_));
    json plain_http = settings();
    plain_http["base_url"] = "http://127.0.0.1:" + service_->base_url().substr(service_->base_url().rfind(':') + 1);
    struct row {
        const char* what;
        json values;
        mode_t mode;
        const char* reason;
    };
    // Each row breaks one rule: the first has a good mode but a plain http address, the second
    // good values but the read bit for others.
    for (const row& r : {row{"an http base address", plain_http, 0600, "https"},
                         row{"a world-readable file", settings(), 0644, "other users may read"}}) {
        notices_.clear();
        console_.clear();
        write_settings(r.values, r.mode);
        EXPECT_EQ(run(), upgrade_result::check_failed) << r.what;
        EXPECT_THAT(notices_, ElementsAre(checking, could_not_check)) << r.what;
        ASSERT_FALSE(notices_.empty());
        EXPECT_THAT(notices_.back().text, ::testing::HasSubstr(r.reason)) << r.what;
        EXPECT_THAT(console_text(), ::testing::HasSubstr(r.reason)) << r.what;
        expect_secret_nowhere();
    }
    // Asked once for both rows, as the service keeps its requests; the settings have to be refused
    // before the first one.
    EXPECT_TRUE(service_->requests().empty());
}

TEST_F(UpgradeWorker, AnInstallerThatFailsVerificationIsDeleted) {
    signing_key other_key;
    std::string tampered = installer_;
    // Flips the lowest bit of one byte, 'l' to 'm' in "installing". The length stays the same, so
    // a comparison of sizes would not notice.
    tampered[20] ^= 1;
    struct row {
        const char* what;
        std::string installer;
        std::string signature;
    };
    // A 64-byte signature takes 88 base64 characters; cut to 80 it stands for only 60 bytes.
    for (const row& r : {
             row{"a tampered installer", tampered, key_.sign_base64(installer_)},
             row{"a signature by another key", installer_, other_key.sign_base64(installer_)},
             row{"a signature that is not base64", installer_, "not a signature"},
             row{"a truncated signature", installer_, key_.sign_base64(installer_).substr(0, 80)},
             row{"an empty installer", "", key_.sign_base64(installer_)},
         }) {
        notices_.clear();
        publish("6.10.0", r.installer, r.signature);
        EXPECT_EQ(run(), upgrade_result::download_failed) << r.what;
        EXPECT_THAT(notices_, ElementsAre(checking, downloading, failed)) << r.what;
        // is_empty throws for a missing folder, so the folder has to be there with nothing in it.
        EXPECT_TRUE(fs::is_empty(download_dir())) << r.what;
    }
    expect_secret_nowhere();
}

TEST_F(UpgradeWorker, DownloadFailuresLeaveNoInstaller) {
    struct row {
        const char* what;
        std::string link;
        canned_reply installer;
        canned_reply signature;
    };
    const std::string base = service_->base_url();
    // Each row has a single fault and serves everything else correctly. In the last, "http" takes
    // the place of the five letters of "https", which leaves host, port and path as they were.
    for (const row& r : {
             row{"the installer is missing", base + "/files/setup.run", {404, "no"}, {200, key_.sign_base64(installer_)}},
             row{"the signature is missing", base + "/files/setup.run", {200, installer_}, {404, "no"}},
             row{"an http installer address", "http" + base.substr(5) + "/files/setup.run", {200, installer_},
                 {200, key_.sign_base64(installer_)}},
         }) {
        notices_.clear();
        service_->answer(release_path, {200, json{{"firmware_version", "6.10.0"}, {"link", r.link}}.dump()});
        service_->answer("/files/setup.run", r.installer);
        service_->answer("/files/setup.run.sig", r.signature);
        EXPECT_EQ(run(), upgrade_result::download_failed) << r.what;
        EXPECT_THAT(notices_, ElementsAre(checking, downloading, failed)) << r.what;
        // Asked by name and not with is_empty, so the check also holds where no folder was made.
        EXPECT_FALSE(fs::exists(download_dir() / "setup.run")) << r.what;
        EXPECT_FALSE(fs::exists(download_dir() / "setup.ini")) << r.what;
    }
}

TEST_F(UpgradeWorker, ALinkPlantedAsTheDownloadFolderIsReplacedNotFollowed) {
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "keep") << "precious";
    // The worker finds a link where its folder should be. Emptying or writing through it would hit
    // `elsewhere`, which has to keep exactly its one file.
    fs::create_directory_symlink(elsewhere, download_dir());
    publish("6.10.0", installer_, key_.sign_base64(installer_));

    EXPECT_EQ(run(), upgrade_result::downloaded);
    EXPECT_FALSE(fs::is_symlink(download_dir()));
    EXPECT_EQ(names_in(download_dir()), (std::set<std::string>{"setup.run", "setup.ini"}));
    EXPECT_EQ(names_in(elsewhere), std::set<std::string>{"keep"});
}

TEST_F(UpgradeWorker, ACheckOnlyRunNamesTheNewerReleaseAndDownloadsNothing) {
    publish("6.10.0", installer_, key_.sign_base64(installer_));
    EXPECT_EQ(run(upgrade_mode::check_only), upgrade_result::newer_available);
    EXPECT_THAT(notices_, ElementsAre(checking, (notice_row{100, "New version available: 6.10.0", false})));
    EXPECT_FALSE(fs::exists(download_dir()));
    // The one request is the release query; fetching the installer or its signature would add to
    // the count.
    EXPECT_EQ(service_->requests().size(), 1u);
}

// The Debian package's programs only check: installing over /usr/bin is the
// package manager's work. A folder installation downloads as asked.
TEST(InstallationUpgradeJob, TheSystemInstallationOnlyChecks) {
    // Passing the installation in makes the result independent of where the test program itself
    // runs. Of the four pairs below only one gives download: it is asked for, and the installation
    // is not the system one.
    const layout::installation system{true, "/usr/lib/corvane"};
    const layout::installation folder{false, "/srv/corvane/bin"};
    EXPECT_EQ(installation_upgrade_job(upgrade_mode::download, system).mode, upgrade_mode::check_only);
    EXPECT_EQ(installation_upgrade_job(upgrade_mode::check_only, system).mode, upgrade_mode::check_only);
    EXPECT_EQ(installation_upgrade_job(upgrade_mode::download, folder).mode, upgrade_mode::download);
    EXPECT_EQ(installation_upgrade_job(upgrade_mode::check_only, folder).mode, upgrade_mode::check_only);
}
