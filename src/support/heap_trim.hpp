// Gives freed heap memory back to the system after a burst. glibc keeps the pages of freed small blocks in its
// arenas until malloc_trim walks them: after an attack the process stayed at its 1.87 GB peak with under 7 MB in
// use. A thread of its own reads the resident size now and then and trims once it has stopped growing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace bx::support {

// Often enough that memory is back well within a minute of a burst's end; a reading of /proc/self/statm costs
// microseconds, and a trim happens only after growth.
inline constexpr std::chrono::seconds kHeapTrimInterval{10};
// Growth above the first reading (taken before the server starts) below this is left alone. Small, so a
// server of about 14 MiB comes back within 2x of that; a trim of a heap with little free is a short walk.
inline constexpr std::size_t kHeapTrimSlack = 8 * 1024 * 1024;

// A rise between two readings below this is no growth: a quiet server still touches a page now and then (log
// lines, timers), and taking that for a burst under way would put the trim off for good.
inline constexpr std::size_t kHeapTrimGrowth = 1024 * 1024;

// The decision, apart from the clock and the allocator: fed one resident size per interval, it says when to
// trim. Trims when the size is more than the slack above the first reading and did not grow since the last one
// by more than kHeapTrimGrowth since the last one (the burst is over, or the load is steady: then little is
// free and the trim is cheap).
class HeapTrimRule {
 public:
  explicit HeapTrimRule(std::size_t slack = kHeapTrimSlack, std::size_t growth = kHeapTrimGrowth)
      : slack_(slack), growth_(growth) {}
  bool Check(std::size_t resident_bytes);

 private:
  std::size_t slack_;
  std::size_t growth_;
  std::size_t floor_ = 0;
  std::size_t last_ = 0;
  bool started_ = false;
};

// Blocks of this size and more (large relay bodies and texts) come from the system and go back to it when freed.
// glibc would raise its threshold to the size of the first such block freed and from then on keep later ones in
// each thread's own arena; a fixed one stops that. Above the transfers' chunk documents (about 280 KB), which
// stay in the arena where reusing them costs nothing: at 256 KiB each chunk was mapped, faulted in and unmapped,
// and a 256 MiB upload took 2.4 s of CPU instead of 0.7.
inline constexpr int kMmapThreshold = 1024 * 1024;
// A thread arena's free top above this goes back to the system when a free leaves it so. malloc_trim gives back
// the free pages inside every arena but never a thread arena's top, so this bounds what each I/O thread keeps
// after a burst: with 8 MiB here a 4 MiB body freed into the top stayed resident on every thread that had one.
// Twice the threshold above, as glibc sets it itself, so a block just below it does not trim on every free.
inline constexpr int kTrimThreshold = 2 * kMmapThreshold;
// Sets both, for the whole process; before the I/O threads start.
void SetHeapThresholds();

// The process's resident bytes (0 when /proc cannot be read).
std::size_t ResidentBytes();
// malloc_trim(0): every arena's free pages go back to the system.
void TrimHeap();

// Runs the rule every interval on a thread of its own (never an I/O thread: a trim holds each arena's lock in
// turn for as long as its walk takes). Stops and joins when destroyed.
class HeapTrimmer {
 public:
  explicit HeapTrimmer(std::chrono::milliseconds interval = kHeapTrimInterval);
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  // Trims done so far.
  std::size_t trims() const;

 private:
  void Run(std::chrono::milliseconds interval);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::size_t trims_ = 0;
  std::thread thread_;
};

}  // namespace bx::support
