// Vectors of large arrays in fresh memory (fresh_memory.h).
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "fresh_memory.h"

template <typename T>
struct omni_big_allocator {
    using value_type = T;
    omni_big_allocator() = default;
    template <typename U>
    omni_big_allocator(const omni_big_allocator<U> &) {}
    T *allocate(size_t n) {
        if (n > size_t(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T *>(kha_big_alloc(n * sizeof(T)));
    }
    void deallocate(T *p, size_t n) noexcept { kha_big_free(p, n * sizeof(T)); }
    // Growing a vector leaves new elements default-initialised (numbers are
    // not zeroed): every user writes each element before reading it.
    template <typename U>
    void construct(U *p) noexcept {
        ::new (static_cast<void *>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U *p, Args &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
    template <typename U>
    bool operator==(const omni_big_allocator<U> &) const { return true; }
    template <typename U>
    bool operator!=(const omni_big_allocator<U> &) const { return false; }
};

template <typename T>
using omni_big_vector = std::vector<T, omni_big_allocator<T>>;
