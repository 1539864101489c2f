// Large blocks of fresh memory backed by transparent huge pages where the
// system has them: the first touch then costs one page fault per 2 MiB
// instead of one per 4 KiB, which matters on virtual machines whose page
// faults are slow.
#pragma once

#include <cstddef>
#include <utility>

// At least `bytes` of memory (not zeroed), or throws std::bad_alloc.
void *kha_big_alloc(size_t bytes);
// Frees memory from kha_big_alloc of that size.
void kha_big_free(void *p, size_t bytes) noexcept;

// One block from kha_big_alloc, freed when reset or destroyed.
class kha_big_block {
public:
    kha_big_block() = default;
    kha_big_block(const kha_big_block &) = delete;
    kha_big_block &operator=(const kha_big_block &) = delete;
    kha_big_block(kha_big_block &&o) noexcept { *this = std::move(o); }
    kha_big_block &operator=(kha_big_block &&o) noexcept {
        if (this != &o) {
            reset();
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
        }
        return *this;
    }
    ~kha_big_block() { reset(); }

    // Replaces the block by a new one of `bytes` (at least 1); false when the
    // memory cannot be had.
    bool alloc(size_t bytes) noexcept;
    void reset() noexcept;
    void *data() const { return data_; }
    size_t size() const { return size_; }

private:
    void *data_ = nullptr;
    size_t size_ = 0;
};
