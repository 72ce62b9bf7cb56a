#include "runtime/shared_file_data.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>

#include "runtime/utility.h"

namespace corvane {
namespace {

// What tells one state of a file from another without reading it.
struct file_identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    bool operator==(const file_identity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
    }
};

std::optional<file_identity> identify(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return file_identity{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

struct cached_file {
    file_identity identity;
    std::weak_ptr<const std::vector<unsigned char>> data;
};

std::mutex cache_mutex;
std::map<std::string, cached_file> cache;

}  // namespace

std::shared_ptr<const std::vector<unsigned char>> get_shared_file_data(const std::filesystem::path& path) {
    // Held while reading, so that callers arriving together wait for one read.
    const std::lock_guard lock(cache_mutex);
    std::erase_if(cache, [](const auto& entry) { return entry.second.data.expired(); });

    const auto before = identify(path);
    const std::string key = path.string();
    if (before) {
        if (const auto found = cache.find(key); found != cache.end() && found->second.identity == *before) {
            if (auto shared = found->second.data.lock()) return shared;
        }
    }
    auto data = get_file_data(path);
    if (!data) return nullptr;
    auto shared = std::make_shared<const std::vector<unsigned char>>(std::move(*data));
    // A file that changed while it was read is handed out but not shared.
    if (before && identify(path) == before) {
        cache[key] = cached_file{*before, shared};
    } else {
        cache.erase(key);
    }
    return shared;
}

}  // namespace corvane
