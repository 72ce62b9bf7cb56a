/*
 * Checks how the update settings are loaded and which files are refused. Each fixture test gets
 * its own private folder, writes an update.json into it, and looks at either the loaded settings
 * or the error text. Most cases start from one valid set of settings and spoil a single thing, so
 * a refusal can be traced to that change. The settings path, the secret's redaction and the base64
 * decoder are tested on their own below.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "runtime/json.h"
#include "util_upgrade/update_settings.h"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

const char* const secret = "S3APABI2QRXAV0TNGIQ6AUFR15";
const char* const key_32_zero_bytes = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Returns a fresh valid object on every call, so changes made for one case do not leak into the
// next.
json good_settings() {
    return json{{"base_url", "https://updates.example.com/"},
                {"firmware_id", "ABCDEFGHIJ0123456789"},
                {"app_id", "1234567890123456789"},
                {"app_secret", secret},
                {"public_key", key_32_zero_bytes}};
}

class UpdateSettings : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("corvane-update-settings-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The loader refuses a folder that others may change, so the permissions are set outright
        // and do not depend on the umask.
        fs::permissions(dir_, fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The path is the same on every call: a second write replaces the file of the first. The
    // stream is closed before the mode is set, and chmod, unlike file creation, is not narrowed by
    // the umask.
    fs::path write(const std::string& text, mode_t mode = 0600) {
        const fs::path path = dir_ / "update.json";
        fs::remove(path);
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }

    fs::path dir_;
};

}  // namespace

TEST_F(UpdateSettings, AGoodFileGivesEverySetting) {
    json settings = good_settings();
    settings["ca_file"] = "/etc/corvane/ca.pem";
    // Mode 0640 is deliberate: reading by the group is still accepted.
    const auto loaded = load_update_settings(write(settings.dump(), 0640));
    ASSERT_TRUE(loaded.settings) << loaded.error;
    EXPECT_EQ(loaded.settings->base_url, "https://updates.example.com");  // trailing "/" dropped
    EXPECT_EQ(loaded.settings->firmware_id, "ABCDEFGHIJ0123456789");
    EXPECT_EQ(loaded.settings->app_id, "1234567890123456789");
    EXPECT_EQ(loaded.settings->app_secret.reveal(), secret);
    EXPECT_EQ(loaded.settings->public_key, ed25519_public_key{});
    EXPECT_EQ(loaded.settings->ca_file, "/etc/corvane/ca.pem");
}

TEST_F(UpdateSettings, RefusalsNameTheReasonButNeverTheSecret) {
    // Each row replaces or removes one key and names a word the error must contain, so a refusal
    // for some other reason does not pass.
    struct row {
        const char* what;
        const char* key;
        json value;  // null: the key is removed
        const char* reason;
    };
    for (const row& r : {
             row{"http", "base_url", "http://updates.example.com", "https"},
             row{"no scheme", "base_url", "updates.example.com", "https"},
             row{"only a scheme", "base_url", "https:///", "https"},
             row{"query", "base_url", "https://u.example.com/?x=1", "query"},
             row{"short firmware id", "firmware_id", "ABC", "firmware_id"},
             row{"lower-case firmware id", "firmware_id", "abcdefghij0123456789", "firmware_id"},
             row{"letters in app id", "app_id", "123456789012345678X", "app_id"},
             row{"secret too short", "app_secret", "S3CRET", "app_secret"},
             row{"secret a number", "app_secret", 5, "app_secret"},
             row{"missing secret", "app_secret", nullptr, "app_secret"},
             row{"key of 31 bytes", "public_key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "public_key"},
             row{"key not base64", "public_key", "!AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "public_key"},
             row{"missing key", "public_key", nullptr, "public_key"},
             row{"empty ca file", "ca_file", "", "ca_file"},
         }) {
        json settings = good_settings();
        // A null stands for a missing key, so the entry is erased and no JSON null is written.
        if (r.value.is_null()) {
            settings.erase(r.key);
        } else {
            settings[r.key] = r.value;
        }
        const auto loaded = load_update_settings(write(settings.dump()));
        EXPECT_FALSE(loaded.settings) << r.what;
        EXPECT_NE(loaded.error.find(r.reason), std::string::npos) << r.what << ": " << loaded.error;
        // "S3CRET" is both the start of the valid secret and the whole of the too-short one, so
        // one search catches a leak of either.
        EXPECT_EQ(loaded.error.find("S3CRET"), std::string::npos) << r.what;
    }
}

TEST_F(UpdateSettings, AFileOthersMayReadOrChangeIsRefused) {
    struct row {
        mode_t mode;
        const char* reason;
    };
    // The last two digits are for the group and for others, where 4 is read and 2 is write. 0644
    // and 0604 let others read; 0620 lets the group write and 0602 others.
    for (const row& r : {row{0644, "other users may read"}, row{0604, "other users may read"},
                         row{0620, "changed by other users"}, row{0602, "changed by other users"}}) {
        const auto loaded = load_update_settings(write(good_settings().dump(), r.mode));
        EXPECT_FALSE(loaded.settings) << std::oct << r.mode;
        EXPECT_NE(loaded.error.find(r.reason), std::string::npos) << loaded.error;
    }
}

TEST_F(UpdateSettings, OnlyARegularFileInAPrivateFolderIsRead) {
    const fs::path real = write(good_settings().dump());
    const fs::path link = dir_ / "link.json";
    fs::create_symlink(real, link);
    // The link points to a file that is good in itself, so the refusal must come from the link.
    EXPECT_NE(load_update_settings(link).error.find("symbolic link"), std::string::npos);

    const fs::path fifo = dir_ / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // An ordinary blocking open of a FIFO with no writer would hang here, so the loader has to
    // recognise it without waiting.
    EXPECT_NE(load_update_settings(fifo).error.find("not a regular file"), std::string::npos);

    EXPECT_FALSE(load_update_settings(dir_ / "missing.json").settings);
    // The JSON is cut off in the middle of an object.
    EXPECT_FALSE(load_update_settings(write("{\"base_url\": ")).settings);

    ::chmod(dir_.c_str(), 0777);
    // The path now holds the cut-off text from the write above, yet the error must name the
    // folder's permissions.
    const auto shared_folder = load_update_settings(real);
    ::chmod(dir_.c_str(), 0700);
    EXPECT_NE(shared_folder.error.find("its folder may be changed"), std::string::npos) << shared_folder.error;
}

TEST(UpdateSettingsPath, FollowsCorvaneHome) {
    ::setenv("CORVANE_HOME", "/some/home", 1);
    // The variable belongs to the whole process, so it is cleared again after the check.
    EXPECT_EQ(update_settings_path(), fs::path("/some/home/update.json"));
    ::unsetenv("CORVANE_HOME");
}

TEST(SecretText, RedactsEveryOccurrence) {
    const secret_text hidden("ABC");
    // Two occurrences standing side by side are each replaced: x, three stars, y, then three and
    // three.
    EXPECT_EQ(hidden.redact("xABCyABCABC"), "x***y******");
    EXPECT_EQ(secret_text().redact("nothing"), "nothing");
}

TEST(Base64, OnlyTheExactSizeWithItsPadding) {
    // Four characters carry 24 bits, here the bytes 0, 1 and 2. The expected string needs its
    // length because it begins with a NUL.
    EXPECT_EQ(decode_base64_exact("AAEC", 3), std::string("\x00\x01\x02", 3));
    // White space around the text is ignored, and one "=" leaves two bytes.
    EXPECT_EQ(decode_base64_exact(" AAE=\n", 2), std::string("\x00\x01", 2));
    // The padding is required, even though the three characters already hold the two bytes.
    EXPECT_FALSE(decode_base64_exact("AAE", 2));
    // The text is valid but gives three bytes where two are asked for; the last check is the
    // reverse case.
    EXPECT_FALSE(decode_base64_exact("AAEC", 2));
    // Padding in the middle of a group is refused.
    EXPECT_FALSE(decode_base64_exact("AA=C", 2));
    EXPECT_FALSE(decode_base64_exact("AAE=", 3));
}
