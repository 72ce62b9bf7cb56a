#pragma once
// One burn service per data directory: two services would share one address
// counter and one set of read-back files. The lock is an advisory lock on
// "burn_service.lock" in the data directory, held for the service's life and
// dropped by the system when its process ends, however it ends.

#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

class service_lock {
public:
    // Takes the lock of `data_dir`. Null, with a message for the user in `why`
    // (naming the process that holds it when known), when another burn service
    // holds it or the lock file cannot be opened.
    static std::optional<service_lock> take(const std::filesystem::path& data_dir,
                                            std::string* why);

    // The lock file of `data_dir`.
    static std::filesystem::path path_in(const std::filesystem::path& data_dir);

    service_lock(service_lock&& other) noexcept;
    service_lock& operator=(service_lock&& other) noexcept;
    service_lock(const service_lock&) = delete;
    ~service_lock();

private:
    explicit service_lock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace corvane
