/*
 * Hands out memory by moving a pointer through anonymous mappings, and maps another block when the
 * current one cannot hold a request. The tail left in the old block is not used again; the list of
 * blocks serves to size the next one and to unmap them all.
 */
#include "support/page_arena.hpp"

#include <algorithm>
#include <cstdint>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

namespace bx::support {

void* PageArena::do_allocate(std::size_t bytes, std::size_t align) {
  auto aligned = [align](char* at) {
    const auto address = reinterpret_cast<std::uintptr_t>(at);
    return reinterpret_cast<char*>((address + align - 1) & ~(static_cast<std::uintptr_t>(align) - 1));
  };
  char* at = next_ ? aligned(next_) : nullptr;
  if (!at || at > end_ || static_cast<std::size_t>(end_ - at) < bytes) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t size = blocks_.empty() ? kPageArenaFirstBlock : std::min(blocks_.back().size * 2, kPageArenaLastBlock);
    // Room for the worst alignment, in whole pages: 3,000,000 bytes aligned to 8 with 4096-byte
    // pages take 733 pages, 3,002,368 bytes.
    size = std::max(size, (bytes + align + page - 1) / page * page);
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    // Until the block is listed, Release would not find it.
    try {
      blocks_.push_back({base, size});
    } catch (...) {
      ::munmap(base, size);
      throw;
    }
    next_ = static_cast<char*>(base);
    end_ = next_ + size;
    at = aligned(next_);
  }
  next_ = at + bytes;
  used_ += bytes;
  return at;
}

void PageArena::Release() {
  for (const Block& block : blocks_) ::munmap(block.base, block.size);
  blocks_.clear();
  next_ = end_ = nullptr;
  used_ = 0;
}

}  // namespace bx::support
