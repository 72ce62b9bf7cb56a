/*
 * Locates the update settings file and turns it into checked values, or into one refusal text that
 * names the file and the reason. load_update_settings reads the file through read_guarded, parses
 * it as JSON, collects the members and then tests their form. The helpers report through a shared
 * error string, empty as long as nothing is wrong. The file text and the working copies of the
 * secret are overwritten after use; the copy that stays lives in a secret_text, which wipes itself
 * and can strike its value from a text.
 */
#include "util_upgrade/update_settings.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "runtime/layout.h"
#include "runtime/json.h"

namespace corvane {
namespace fs = std::filesystem;

// The old value is wiped before the copy, as assigning straight over it could leave its bytes in a
// freed buffer or behind a shorter value. Without the self test, wipe() would empty the source
// too.
secret_text& secret_text::operator=(const secret_text& other) {
    if (this != &other) {
        wipe();
        value_ = other.value_;
    }
    return *this;
}

secret_text::~secret_text() { wipe(); }

void secret_text::wipe() {
    // Has to come before clear(), which need not overwrite the characters; OPENSSL_cleanse is a
    // write the compiler does not drop.
    if (!value_.empty()) OPENSSL_cleanse(value_.data(), value_.size());
    value_.clear();
}

std::string secret_text::redact(std::string text) const {
    // An empty value would be found at every position and the loop would never end. The search
    // resumes behind the three stars: with the value AB, "xABAB" becomes "x***AB", then "x******".
    if (value_.empty()) return text;
    for (std::size_t at = text.find(value_); at != std::string::npos; at = text.find(value_, at + 3))
        text.replace(at, value_.size(), "***");
    return text;
}

fs::path update_settings_path() {
    // A set but empty CORVANE_HOME counts as unset; a filled one wins even for the system
    // installation.
    if (const char* home = std::getenv("CORVANE_HOME"); home && *home) return fs::path(home) / "update.json";
    if (layout::current_installation().system) return "/etc/corvane/update.json";
    return layout::data_dir() / "update.json";
}

std::optional<std::string> decode_base64_exact(std::string_view text, std::size_t size) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    // Four characters per started group of three bytes: 32 bytes need 34 / 3 * 4 = 44 characters,
    // the last one padding; 64 bytes need 88, the last two padding.
    const std::size_t expected_chars = (size + 2) / 3 * 4;
    if (text.size() != expected_chars) return std::nullopt;
    const std::size_t padding = (3 - size % 3) % 3;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool in_padding = i >= text.size() - padding;
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '+' || c == '/';
        if (in_padding ? c != '=' : !alphabet) return std::nullopt;
    }
    std::string out(expected_chars / 4 * 3, '\0');
    // EVP_DecodeBlock counts padding as zero bytes, so 44 characters yield 33 bytes; the resize
    // cuts the surplus.
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (written != static_cast<int>(out.size())) return std::nullopt;
    out.resize(size);
    return out;
}

namespace {

bool all_of_form(const std::string& text, std::size_t length, bool letters) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (letters && c >= 'A' && c <= 'Z'))) return false;
    return true;
}

// Owned by the user or root, and nobody else may change it.
std::string ownership_problem(const struct stat& st, const char* what) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return std::string(what) + " belongs to another user";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return std::string(what) + " may be changed by other users";
    return {};
}

// The whole file, opened without following a link, after its checks.
std::optional<std::string> read_guarded(const fs::path& path, std::string& error) {
    struct stat folder {};
    if (::stat(path.parent_path().c_str(), &folder) != 0) {
        error = "its folder cannot be read: " + std::string(std::strerror(errno));
        return std::nullopt;
    }
    // Whoever may write in the folder could swap the file, so the folder has to pass the ownership
    // test too.
    if (error = ownership_problem(folder, "its folder"); !error.empty()) return std::nullopt;

    // O_NOFOLLOW covers the last path component only. O_NONBLOCK keeps the open of a FIFO from
    // waiting for a writer; the regular-file test then turns it down.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno == ELOOP    ? "it is a symbolic link"
                : errno == ENOENT ? "there is no such file (docs/update.md shows what it holds)"
                                  : std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    struct stat st {};
    // fstat looks at the opened file itself, so the checks hold for the file that is read even if
    // the path changes meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "it is not a regular file";
    } else if (st.st_mode & S_IROTH) {
        error = "other users may read it (chmod 600 or 640)";
    } else if (error = ownership_problem(st, "it"); error.empty()) {
        if (st.st_size > 64 * 1024) {
            error = "it is too large";
        } else {
            text.resize(static_cast<std::size_t>(st.st_size));
            if (::read(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                error = "it cannot be read";
        }
    }
    ::close(fd);
    if (!error.empty()) return std::nullopt;
    return text;
}

std::string text_member(const json& object, const char* key, std::string& error) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        // The first problem is kept, so the caller can fetch several members in a row and test the
        // error once.
        if (error.empty()) error = std::string("\"") + key + "\" is missing or not a text";
        return {};
    }
    return found->get<std::string>();
}

}  // namespace

update_settings_result load_update_settings(const fs::path& path) {
    update_settings_result result;
    std::string& error = result.error;
    // Moves `result` out, so the value has to be returned at once.
    auto refuse = [&](std::string why) {
        result.error = "update settings " + path.string() + " refused: " + why;
        return std::move(result);
    };

    std::optional<std::string> text = read_guarded(path, error);
    if (!text) return refuse(error);
    // With exceptions off, a text that does not parse gives a discarded value, which is not an
    // object.
    json document = json::parse(*text, nullptr, false);
    // The text may hold the secret: it is wiped before it goes.
    OPENSSL_cleanse(text->data(), text->size());
    if (!document.is_object()) return refuse("it is not a JSON object");

    update_settings settings;
    settings.base_url = text_member(document, "base_url", error);
    settings.firmware_id = text_member(document, "firmware_id", error);
    settings.app_id = text_member(document, "app_id", error);
    std::string secret = text_member(document, "app_secret", error);
    settings.app_secret = secret_text(secret);
    OPENSSL_cleanse(secret.data(), secret.size());
    // get_ref reaches the string inside the document, where get would wipe a copy. A missing
    // member is inserted as null here and skipped.
    if (auto& stored = document["app_secret"]; stored.is_string()) {
        auto& held = stored.get_ref<std::string&>();
        OPENSSL_cleanse(held.data(), held.size());
    }
    const std::string key_text = text_member(document, "public_key", error);
    if (!error.empty()) return refuse(error);

    if (const auto ca = document.find("ca_file"); ca != document.end()) {
        if (!ca->is_string() || ca->get<std::string>().empty()) return refuse("\"ca_file\" is not a file name");
        settings.ca_file = ca->get<std::string>();
    }
    while (!settings.base_url.empty() && settings.base_url.back() == '/') settings.base_url.pop_back();
    if (settings.base_url.rfind("https://", 0) != 0 || settings.base_url.size() <= 8)
        return refuse("\"base_url\" is not an https address");
    // The path and query are added behind this address, so a '?' or '#' in it would swallow them.
    if (settings.base_url.find_first_of("?# \t\r\n") != std::string::npos)
        return refuse("\"base_url\" holds a query, a fragment or white space");
    if (!all_of_form(settings.firmware_id, 20, true))
        return refuse("\"firmware_id\" is not 20 upper-case letters and digits");
    if (!all_of_form(settings.app_id, 19, false)) return refuse("\"app_id\" is not 19 digits");
    if (!all_of_form(settings.app_secret.reveal(), 26, true))
        return refuse("\"app_secret\" is not 26 upper-case letters and digits");
    const auto key = decode_base64_exact(key_text, settings.public_key.size());
    if (!key) return refuse("\"public_key\" is not base64 of a 32-byte Ed25519 public key");
    std::memcpy(settings.public_key.data(), key->data(), key->size());

    result.settings = std::move(settings);
    return result;
}

}  // namespace corvane
