#pragma once
// Bump allocation from the decoder's work pool. Nothing is ever given back.

#include <cstddef>
#include <cstdint>
#include <new>

#include "quillet/jpeg_decoder.h"

namespace corvane::jpeg {

// `count` objects of T from the pool, each request raised to a multiple of 4
// bytes; nullptr when the pool cannot hold them.
template <typename T>
T* take_from_pool(decoder& state, std::size_t count) {
    const std::size_t bytes = (count * sizeof(T) + 3) & ~std::size_t{3};
    if (bytes > state.pool_left) {
        return nullptr;
    }
    T* objects = new (state.pool) T[count];
    state.pool += bytes;
    state.pool_left -= static_cast<std::uint32_t>(bytes);
    return objects;
}

}  // namespace corvane::jpeg
