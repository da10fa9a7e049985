#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace qv::data {

// Allocator for the large arrays of a decoded sample file:
// - new elements are left uninitialised (the decoder writes every one of them; zero-filling
//   hundreds of megabytes first would cost a tenth of the decoding time);
// - blocks of 2 MiB and more are aligned to 2 MiB and marked for transparent huge pages, so
//   that first touching them takes one page fault per 2 MiB instead of one per 4 KiB, which
//   otherwise costs as much as the decoding itself.
template <typename T>
struct SampleAllocator {
  using value_type = T;
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  SampleAllocator() = default;
  template <typename U>
  SampleAllocator(const SampleAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) return std::allocator<T>().allocate(n);
    std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p == nullptr) throw std::bad_alloc();
    ::madvise(p, rounded, MADV_HUGEPAGE);  // advice only; failure changes nothing
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kHugePage) {
      std::allocator<T>().deallocate(p, n);
    } else {
      std::free(p);
    }
  }

  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <typename U>
  bool operator==(const SampleAllocator<U>&) const noexcept {
    return true;
  }
};

using SampleArray = std::vector<float, SampleAllocator<float>>;
using ByteBuffer = std::vector<char, SampleAllocator<char>>;

}  // namespace qv::data
