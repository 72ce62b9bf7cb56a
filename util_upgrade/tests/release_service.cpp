/*
 * Runs a small HTTPS server on the loopback address for the update tests, and makes the keys that
 * sign their installers. The constructor creates a certificate, writes it out for clients to
 * trust, binds a port and starts one thread. That thread takes connections one after another,
 * records each parsed request and answers it from the reply table. The test's thread and the
 * server's share the table and the request list under one mutex. The destructor wakes the thread
 * through a pipe and joins it.
 */
#include "release_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace corvane::testing {

namespace {

// Setup failures throw, so a test stops with a reason instead of running against a half-built
// service.
void require(bool condition, const char* what) {
    if (!condition) throw std::runtime_error(std::string("test release service: ") + what);
}

std::string base64(const unsigned char* data, std::size_t size) {
    // Every 3 bytes, or a started group of them, become 4 characters, and the encoder adds a NUL.
    // For a 64-byte signature that is 4 * 22 + 1 = 89; the resize below drops the NUL and leaves
    // 88.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

EVP_PKEY* as_key(void* key) { return static_cast<EVP_PKEY*>(key); }

// A self-signed certificate for 127.0.0.1 (P-256), valid for a day.
std::pair<EVP_PKEY*, X509*> make_certificate() {
    // Both the key and the certificate are handed to the caller, who must free them.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    require(key != nullptr, "key generation failed");
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, which is needed for extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starting a minute in the past keeps the certificate valid when clocks or rounding differ
    // slightly.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    // Issuer and subject are the same name, which together with signing by its own key makes the
    // certificate self-signed.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // Clients that connect to a numeric address match it against an IP entry in the alternative
    // names, not a DNS one. The CA flag and the certificate-signing usage let the same certificate
    // serve as the trusted root.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        require(extension != nullptr, "certificate extension");
        X509_add_ext(cert, extension, -1);
        // X509_add_ext stores a copy, so this one is still ours to free.
        X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above.
    require(X509_sign(cert, key, EVP_sha256()) > 0, "certificate signing failed");
    return {key, cert};
}

// Appends whatever one read delivers. A closed connection, an error and the receive timeout all
// give false, which ends the reading loops in handle().
bool read_some(SSL* ssl, std::string& into) {
    char buffer[16384];
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::string lower(std::string text) {
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

signing_key::signing_key() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    require(key_ != nullptr, "Ed25519 key generation failed");
}

signing_key::~signing_key() { EVP_PKEY_free(as_key(key_)); }

ed25519_public_key signing_key::public_key() const {
    ed25519_public_key key{};
    // The size goes in as the room available and comes back as the bytes written.
    std::size_t size = key.size();
    require(EVP_PKEY_get_raw_public_key(as_key(key_), key.data(), &size) == 1, "public key");
    return key;
}

std::string signing_key::public_key_base64() const {
    const auto key = public_key();
    return base64(key.data(), key.size());
}

std::string signing_key::sign_base64(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    // As in the program's check, no digest is named and the message is signed in one call.
    require(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, as_key(key_)) == 1 &&
                EVP_DigestSign(ctx.get(), signature, &size,
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1,
            "signing failed");
    return base64(signature, size);
}

std::string signing_key::private_pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), as_key(key_), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // The pointer refers to memory the BIO owns, so the text is copied out before the BIO is freed
    // on return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

release_service::release_service(const std::filesystem::path& dir) {
    // A client that hangs up early (a refused certificate, a capped reply)
    // must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    auto [key, cert] = make_certificate();
    certificate_file_ = dir / "release-service.pem";
    {
        FILE* out = std::fopen(certificate_file_.c_str(), "w");
        require(out != nullptr, "cannot write the certificate");
        PEM_write_X509(out, cert);
        std::fclose(out);
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // The context takes its own references to the certificate and key, which is why both can be
    // freed right after.
    require(ctx && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1,
            "TLS context");
    X509_free(cert);
    EVP_PKEY_free(key);
    context_ = ctx;

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one; getsockname then reads back which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    require(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(listener_, 16) == 0 &&
                ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0,
            "cannot listen");
    port_ = ntohs(address.sin_port);
    require(::pipe2(stop_pipe_, O_CLOEXEC) == 0, "pipe");
    // Started last, since serve() uses the listener, the pipe and the TLS context without a lock.
    // Clients that connect earlier wait in the listen queue.
    thread_ = std::thread([this] { serve(); });
}

release_service::~release_service() {
    const char stop = 1;
    (void)!::write(stop_pipe_[1], &stop, 1);
    // serve() looks at the pipe between clients, so a request in progress is finished first. The
    // descriptors and the context are released after the join because the thread uses them until
    // then.
    thread_.join();
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string release_service::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void release_service::answer(const std::string& path, canned_reply reply) {
    // Replies may be added or replaced while the thread is running; a request sees the table as it
    // is when it is looked up.
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
}

std::vector<recorded_request> release_service::requests() const {
    // A copy is returned, so the caller can inspect it while further requests arrive.
    std::lock_guard lock(mutex_);
    return requests_;
}

void release_service::serve() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        // A failed poll, for instance one interrupted by a signal, is simply tried again.
        if (::poll(fds, 2, -1) < 0) continue;
        // The stop byte is tested before the listener, so clients still waiting do not delay
        // shutdown.
        if (fds[1].revents) return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) handle(client);
    }
}

// One request per connection; the reply closes it.
void release_service::handle(int client) {
    // With a single serving thread, a client that goes silent would block everything; after 10
    // seconds a read gives up.
    timeval timeout{10, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) {
        std::string data;
        std::size_t header_end;
        // The header may arrive in several pieces, so the search is repeated after each read until
        // the blank line shows up.
        while ((header_end = data.find("\r\n\r\n")) == std::string::npos && read_some(ssl, data)) {
        }
        if (header_end != std::string::npos) {
            recorded_request request;
            std::size_t line_end = data.find("\r\n");
            const std::string first = data.substr(0, line_end);
            // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so the target is the 4 characters
            // from position 4: "/a?b".
            const std::size_t space1 = first.find(' ');
            const std::size_t space2 = first.find(' ', space1 + 1);
            request.method = first.substr(0, space1);
            request.target = first.substr(space1 + 1, space2 - space1 - 1);
            // The last header line ends where the blank line begins, so the step past it lands at
            // header_end + 2 and ends the loop.
            for (std::size_t at = line_end + 2; at < header_end;) {
                const std::size_t end = data.find("\r\n", at);
                const std::string line = data.substr(at, end - at);
                const std::size_t colon = line.find(':');
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                request.headers[lower(line.substr(0, colon))] = value;
                at = end + 2;
            }
            // Without a Content-Length the body is taken as empty.
            const std::size_t length =
                request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
            // The first reads may already hold part of the body; only the rest, counted from after
            // the 4-byte blank line, is awaited.
            while (data.size() < header_end + 4 + length && read_some(ssl, data)) {
            }
            request.body = data.substr(header_end + 4, length);

            canned_reply reply{404, "not found"};
            {
                std::lock_guard lock(mutex_);
                // The request is recorded before any reply is sent, so a client that has its
                // answer will also find its request in the list.
                requests_.push_back(request);
                // The query is cut off for the lookup: "/a?b" is answered by the entry for "/a".
                // Without a "?" the whole target is used.
                const std::string path = request.target.substr(0, request.target.find('?'));
                if (const auto found = replies_.find(path); found != replies_.end()) reply = found->second;
            }
            const std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                                     " X\r\nContent-Length: " + std::to_string(reply.body.size()) +
                                     "\r\nConnection: close\r\n\r\n";
            const std::string whole = head + reply.body;
            // Sends from where the last write stopped; a client that hung up ends the loop early.
            for (std::size_t sent = 0; sent < whole.size();) {
                const int n = SSL_write(ssl, whole.data() + sent, static_cast<int>(whole.size() - sent));
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            SSL_shutdown(ssl);
        }
    }
    SSL_free(ssl);
    ::close(client);
}

std::uint16_t unused_port() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);  // bound but never listening, and now closed: connections are refused
    // The number was read before the socket closed. Nothing reserves it afterwards, so it is meant
    // for immediate use.
    return ntohs(address.sin_port);
}

}  // namespace corvane::testing
