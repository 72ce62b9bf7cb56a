/*
 * Wraps a dlopen handle with a single owner: construction acquires it, moves hand it over and
 * leave null behind, and destruction closes it if still held.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

#include <utility>

namespace corvane::platform {

std::string library_file_name(std::string_view base_name) {
    return "lib" + std::string(base_name) + ".so";
}

shared_library::shared_library(const std::filesystem::path& path) {
    // RTLD_NOW makes unresolved functions fail here and not at a first call; RTLD_LOCAL keeps the
    // library's symbols from resolving those of later loads.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        // dlerror clears its message when read, so it is called once.
        const char* why = ::dlerror();
        error_ = why ? why : ("cannot load " + path.string());
    }
}

shared_library::~shared_library() {
    if (handle_) ::dlclose(handle_);
}

shared_library::shared_library(shared_library&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

shared_library& shared_library::operator=(shared_library&& other) noexcept {
    if (this != &other) {
        if (handle_) ::dlclose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        error_ = std::move(other.error_);
    }
    return *this;
}

void* shared_library::symbol(const char* name) const {
    return handle_ ? ::dlsym(handle_, name) : nullptr;
}

}  // namespace corvane::platform
