#pragma once
// Loading a shared library by full path and looking up its C exports.

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::platform {

// File name of a library with the platform's prefix and suffix: "quorn" -> "libquorn.so".
std::string library_file_name(std::string_view base_name);

class shared_library {
public:
    shared_library() = default;
    // Loads the library at `path`; check `loaded()` and `error()` afterwards.
    explicit shared_library(const std::filesystem::path& path);
    ~shared_library();
    shared_library(shared_library&& other) noexcept;
    shared_library& operator=(shared_library&& other) noexcept;
    shared_library(const shared_library&) = delete;
    shared_library& operator=(const shared_library&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }

    // Address of an exported symbol, or null when the library lacks it.
    void* symbol(const char* name) const;

    template <typename Fn>
    Fn function(const char* name) const {
        return reinterpret_cast<Fn>(symbol(name));
    }

private:
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace corvane::platform
