#include "util_upgrade/upgrade_worker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/paths.h"
#include "runtime/json.h"
#include "runtime/layout.h"
#include "runtime/utility.h"
#include "runtime/version.h"
#include "util_upgrade/download_folder.h"
#include "util_upgrade/https_client.h"
#include "util_upgrade/installer_signature.h"
#include "util_upgrade/update_settings.h"
#include "util_upgrade/version_key.h"

namespace corvane {

namespace {

// Upper limits for what is accepted from the network: 1 MiB, 4096 bytes and 2 GiB. The last starts
// from std::size_t because 2 << 30 does not fit a 32-bit int.
constexpr std::size_t max_release_reply = 1 << 20;
constexpr std::size_t max_signature_reply = 4096;
constexpr std::size_t max_installer = std::size_t{2} << 30;

struct release {
    std::string version;
    std::string link;
};

class worker {
public:
    explicit worker(const upgrade_job& job) : job_(job) {}

    upgrade_result run() {
        notify(0, notice_checking);
        const std::optional<release> newest = newer_release();
        if (!newest && !failure_.empty()) {
            notify(100, notice_check_failed + failure_);
            return upgrade_result::check_failed;
        }
        if (!newest) {
            notify(100, notice_newest);
            return upgrade_result::up_to_date;
        }
        if (job_.mode == upgrade_mode::check_only) {
            notify(100, notice_newer_available + newest->version);
            return upgrade_result::newer_available;
        }
        notify(50, notice_downloading + newest->version);
        if (!download(*newest)) {
            notify(100, notice_download_failed);
            return upgrade_result::download_failed;
        }
        notify(100, notice_download_done + newest->version, true);
        return upgrade_result::downloaded;
    }

private:
    void notify(int value, const std::string& text, bool restart = false) const {
        if (job_.notify) job_.notify({value, text, restart});
    }

    void say(const std::string& line) const {
        if (!job_.console) return;
        job_.console("update: " + shown(line));
    }

    // A line as it may be shown: without the secret, one line of plain text.
    std::string shown(const std::string& line) const {
        return escape_for_display(settings_ ? settings_->app_secret.redact(line) : line);
    }

    // The check could not run: said on the console and kept for the notice.
    std::nullopt_t check_failed(const std::string& why) {
        say(why);
        failure_ = shown(why);
        return std::nullopt;
    }

    // Needs loaded settings, so it may be called only after newer_release has stored them.
    https_options options(std::size_t max_bytes) const {
        https_options o;
        o.ca_file = settings_->ca_file;
        o.max_bytes = max_bytes;
        return o;
    }

    // The release the service names, when it is newer than ours; null when it
    // is not, or (with failure_ set) when the check could not run.
    std::optional<release> newer_release() {
        update_settings_result loaded = load_update_settings(job_.settings_file);
        if (!loaded.settings) return check_failed(loaded.error);
        settings_ = std::move(loaded.settings);

        const std::string query_path = "/api/v1/release/last";
        const std::string url = settings_->base_url + query_path +
                                "?firmware_id=" + query_escape(settings_->firmware_id) +
                                "&app_id=" + query_escape(settings_->app_id) +
                                "&app_secret=" + query_escape(settings_->app_secret.reveal());
        https_options query_options = options(max_release_reply);
        query_options.total_timeout_seconds = 60;
        const https_reply reply = https_post_json(url, "{}", query_options);
        // Only the address without its query is ever named: the query holds the secret.
        const std::string where = settings_->base_url + query_path;
        if (!reply.error.empty()) return check_failed("release query to " + where + " failed: " + reply.error);
        if (reply.status != 200)
            return check_failed("release query to " + where + " answered HTTP " + std::to_string(reply.status));
        const json answer = json::parse(reply.body, nullptr, false);
        if (!answer.is_object()) return check_failed("the release service's answer is not a JSON object");
        const auto version = answer.find("firmware_version");
        const auto link = answer.find("link");
        if (version == answer.end() || !version->is_string() || link == answer.end() || !link->is_string())
            return check_failed("the release service's answer lacks \"firmware_version\" or \"link\"");
        release found{version->get<std::string>(), link->get<std::string>()};
        if (!version_key(found.version))
            return check_failed("the release service names an unusable version \"" + found.version + "\"");
        if (!is_newer_version(found.version, job_.own_version)) return std::nullopt;
        return found;
    }

    // Owns the installer's descriptor from creation to close. If any step of fetch_and_verify
    // fails, setup.run is removed, so no unverified installer stays under that name.
    bool download(const release& newest) const {
        if (newest.link.rfind("https://", 0) != 0) {
            say("the installer address is not https: refused");
            return false;
        }
        std::string error;
        const download_folder folder = download_folder::make_afresh(job_.download_dir, error);
        if (!folder.open()) {
            say(error);
            return false;
        }
        // Mode 0600 has no execute bit, so a partly loaded or unverified file cannot be started as
        // a program.
        const int fd = folder.create_file(installer_file_name, 0600);
        if (fd < 0) {
            say(std::string("cannot create the installer file: ") + std::strerror(errno));
            return false;
        }
        const bool good = fetch_and_verify(newest, folder, fd);
        ::close(fd);
        if (!good) folder.remove_file(installer_file_name);
        return good;
    }

    // The installer is fetched before its signature, then checked through the same descriptor it
    // was written to. Opening it again by name could reach a different file.
    bool fetch_and_verify(const release& newest, const download_folder& folder, int fd) const {
        const https_reply installer = https_get_to_fd(newest.link, fd, options(max_installer));
        if (!installer.ok()) {
            say("installer download failed: " +
                (installer.error.empty() ? "HTTP " + std::to_string(installer.status) : installer.error));
            return false;
        }
        https_options signature_options = options(max_signature_reply);
        signature_options.total_timeout_seconds = 60;
        // The suffix is added to the end of the link as text, so the signature must be published
        // right beside the installer.
        const https_reply published = https_get(newest.link + ".sig", signature_options);
        if (!published.ok()) {
            say("installer signature download failed: " +
                (published.error.empty() ? "HTTP " + std::to_string(published.status) : published.error));
            return false;
        }
        const auto signature = decode_signature(published.body);
        if (!signature) {
            say("the installer signature is not base64 of 64 bytes");
            return false;
        }
        if (!ed25519_verify_file(fd, *signature, settings_->public_key)) {
            say("the installer's signature does not hold: it was deleted");
            return false;
        }
        // Written before the execute permission is given, so an executable setup.run already has
        // its setup.ini.
        if (!write_installer_settings(folder)) return false;
        // Only a verified installer becomes a program (owner only).
        if (::fchmod(fd, 0700) != 0) {
            say(std::string("cannot make the installer executable: ") + std::strerror(errno));
            return false;
        }
        return true;
    }

    // setup.ini: the folder of the running program, with no line end.
    bool write_installer_settings(const download_folder& folder) const {
        const int fd = folder.create_file(installer_settings_name, 0600);
        const std::string text = job_.program_dir.string();
        // A short write counts as a failure. If the file could not be created, the test of fd
        // comes first and write is not called.
        bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        // Some file systems report a failed write only on close, so its result decides too.
        if (fd >= 0 && ::close(fd) != 0) written = false;
        if (!written) {
            say(std::string("cannot write setup.ini: ") + std::strerror(errno));
            folder.remove_file(installer_settings_name);
        }
        return written;
    }

    const upgrade_job& job_;
    std::optional<update_settings> settings_;
    std::string failure_;  // why the check could not run ("" when it ran)
};

}  // namespace

upgrade_job installation_upgrade_job(upgrade_mode mode) {
    return installation_upgrade_job(mode, layout::current_installation());
}

upgrade_job installation_upgrade_job(upgrade_mode mode, const layout::installation& here) {
    upgrade_job job;
    // The system installation's files are its package manager's: a newer
    // release comes as a newer package. The installer would lay a folder
    // installation over /usr/bin; the check still tells of the release.
    job.mode = here.system ? upgrade_mode::check_only : mode;
    job.own_version = program_version;
    job.settings_file = update_settings_path();
    job.download_dir = upgrade_download_dir();
    job.program_dir = platform::program_dir();
    return job;
}

// Blocks until the run is over and calls notify and console on the calling thread, which is why
// the dialog starts it on a thread of its own.
upgrade_result run_upgrade(const upgrade_job& job) { return worker(job).run(); }

}  // namespace corvane
