// A memory resource for one large JSON document: pages mapped from the system, handed out in order and all
// given back to the system at once, so the memory of a large document leaves the process with it.
#pragma once

#include <boost/json/memory_resource.hpp>

#include <cstddef>
#include <type_traits>
#include <vector>

namespace bx::support {

// The first block of address space; each next one is twice as large, up to the last. Pages cost memory only
// once written, so a block larger than needed costs nothing but address space.
inline constexpr std::size_t kPageArenaFirstBlock = 1024 * 1024;
inline constexpr std::size_t kPageArenaLastBlock = 64 * 1024 * 1024;

// The heap would keep a large document's pages after it is freed: glibc keeps what a thread frees in that
// thread's own arena, so each I/O thread would hold the peak of the largest document it ever built, and the
// process one such peak per thread. Freeing a single value gives nothing back; Release gives back all.
class PageArena final : public boost::json::memory_resource {
 public:
  PageArena() = default;
  ~PageArena() override { Release(); }
  PageArena(const PageArena&) = delete;
  PageArena& operator=(const PageArena&) = delete;

  // Bytes handed out since the last Release: about as much as the pages written.
  std::size_t used() const { return used_; }
  // Unmaps every page; no value made on the arena may be touched afterwards (destroying one is fine: values
  // on an arena whose deallocation does nothing are destroyed without a walk).
  void Release();

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override;
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }

  struct Block {
    void* base;
    std::size_t size;
  };
  std::vector<Block> blocks_;
  char* next_ = nullptr;
  char* end_ = nullptr;
  std::size_t used_ = 0;
};

}  // namespace bx::support

template <>
struct boost::json::is_deallocate_trivial<bx::support::PageArena> : std::true_type {};
