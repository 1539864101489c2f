// Allocator for the worker's large signal-length buffers: blocks of 4 MiB and
// more are aligned to 2 MiB and offered to the kernel for transparent huge
// pages, so filling hundreds of megabytes does not take one page fault per
// 4 KiB page.
#pragma once

#include <sys/mman.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

template <class T>
struct LargeBufferAllocator {
    using value_type = T;
    static constexpr size_t kLarge = size_t(4) << 20;
    static constexpr size_t kHugePage = size_t(2) << 20;

    LargeBufferAllocator() = default;
    template <class U>
    LargeBufferAllocator(const LargeBufferAllocator<U> &) noexcept {}

    T *allocate(size_t n)
    {
        const size_t bytes = n * sizeof(T);
        if (bytes < kLarge)
            return std::allocator<T>().allocate(n);
        const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        void *p = std::aligned_alloc(kHugePage, rounded);
        if (!p)
            throw std::bad_alloc();
        (void)madvise(p, rounded, MADV_HUGEPAGE); // only advice: ignored where unsupported
        return static_cast<T *>(p);
    }

    void deallocate(T *p, size_t n) noexcept
    {
        if (n * sizeof(T) < kLarge)
            std::allocator<T>().deallocate(p, n);
        else
            std::free(p);
    }

    template <class U>
    bool operator==(const LargeBufferAllocator<U> &) const noexcept { return true; }
};

template <class T>
using LargeBuffer = std::vector<T, LargeBufferAllocator<T>>;
