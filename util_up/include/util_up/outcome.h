#pragma once
// A value or the reason why there is none, for operations whose failures are
// shown to the user as text.

#include <optional>
#include <string>
#include <utility>

namespace corvane {

template <class T>
class outcome {
public:
    outcome(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
    static outcome failure(std::string why) {
        outcome result;
        result.error_ = std::move(why);
        return result;
    }

    explicit operator bool() const { return value_.has_value(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    // Empty when there is a value.
    const std::string& error() const { return error_; }

private:
    outcome() = default;
    std::optional<T> value_;
    std::string error_;
};

}  // namespace corvane
