#include "support/ndarray.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace selka::support::detail {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}

void* allocateElements(std::size_t bytes) {
    if (bytes < kLargeArrayBytes) {
        void* p = std::malloc(bytes == 0 ? 1 : bytes);
        if (p == nullptr) throw std::bad_alloc();
        return p;
    }
    // Large arrays sit on huge-page boundaries and ask for huge pages, so that
    // first writes into a fresh result fault once per 2 MiB, not once per 4 KiB.
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p == nullptr) throw std::bad_alloc();
    ::madvise(p, rounded, MADV_HUGEPAGE);  // advice only: without huge pages the array still works
    return p;
}

void freeElements(void* p) noexcept { std::free(p); }

}  // namespace selka::support::detail
