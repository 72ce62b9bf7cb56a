#pragma once
// Test support: a release service on 127.0.0.1 that speaks HTTPS with a
// certificate made on the fly, answers from a table of paths and records
// every request; and Ed25519 signing keys to sign installers with.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util_upgrade/update_settings.h"

namespace corvane::testing {

// A fresh Ed25519 key pair.
class signing_key {
public:
    signing_key();
    ~signing_key();
    signing_key(const signing_key&) = delete;
    signing_key& operator=(const signing_key&) = delete;

    ed25519_public_key public_key() const;
    std::string public_key_base64() const;
    // Base64 of the 64-byte signature of `message`.
    std::string sign_base64(const std::string& message) const;
    // The private key as PEM (PKCS #8), as `openssl genpkey` writes it.
    std::string private_pem() const;

private:
    void* key_;  // EVP_PKEY
};

struct recorded_request {
    std::string method;
    std::string target;  // path and query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct canned_reply {
    int status = 200;
    std::string body;
};

class release_service {
public:
    // Listens on a free port of 127.0.0.1; `dir` receives the certificate file.
    explicit release_service(const std::filesystem::path& dir);
    ~release_service();
    release_service(const release_service&) = delete;
    release_service& operator=(const release_service&) = delete;

    // "https://127.0.0.1:<port>"
    std::string base_url() const;
    // The PEM certificate to trust (the settings' ca_file).
    const std::filesystem::path& certificate_file() const { return certificate_file_; }

    // Answers requests for `path` (the target without its query); other paths get 404.
    void answer(const std::string& path, canned_reply reply);
    std::vector<recorded_request> requests() const;

private:
    void serve();
    void handle(int client);

    void* context_ = nullptr;  // SSL_CTX
    int listener_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::filesystem::path certificate_file_;
    mutable std::mutex mutex_;
    std::map<std::string, canned_reply> replies_;
    std::vector<recorded_request> requests_;
    std::thread thread_;
};

// A port of 127.0.0.1 on which nothing listens.
std::uint16_t unused_port();

}  // namespace corvane::testing
