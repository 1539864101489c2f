#include "fresh_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr size_t kHugePage = size_t(2) << 20;

size_t mapped_size(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void *kha_big_alloc(size_t bytes) {
    if (bytes < kHugePage) {
        // Cache-line aligned, as a block of whole huge pages is.
        void *p = std::aligned_alloc(64, (bytes + 64) / 64 * 64);
        if (!p) throw std::bad_alloc();
        return p;
    }
    if (bytes > size_t(-1) - 2 * kHugePage) throw std::bad_alloc();
    // Whole huge pages on a huge-page boundary: map one page more, then
    // return the unaligned head and the tail to the system.
    const size_t size = mapped_size(bytes);
    void *raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t base = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (base + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > base) ::munmap(raw, aligned - base);
    const uintptr_t end = base + size + kHugePage;
    if (end > aligned + size) ::munmap(reinterpret_cast<void *>(aligned + size), end - (aligned + size));
    void *p = reinterpret_cast<void *>(aligned);
    ::madvise(p, size, MADV_HUGEPAGE);  // a hint: without it the memory is the same, only slower to fault in
    return p;
}

void kha_big_free(void *p, size_t bytes) noexcept {
    if (!p) return;
    if (bytes < kHugePage) {
        std::free(p);
        return;
    }
    ::munmap(p, mapped_size(bytes));
}

bool kha_big_block::alloc(size_t bytes) noexcept {
    reset();
    try {
        data_ = kha_big_alloc(bytes ? bytes : 1);
    } catch (const std::bad_alloc &) {
        return false;
    }
    size_ = bytes ? bytes : 1;
    return true;
}

void kha_big_block::reset() noexcept {
    kha_big_free(data_, size_);
    data_ = nullptr;
    size_ = 0;
}
