#include "support/heap_trim.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace bx::support {

bool HeapTrimRule::Check(std::size_t resident_bytes) {
  if (!started_) {
    started_ = true;
    floor_ = last_ = resident_bytes;
    return false;
  }
  const bool grew = resident_bytes > last_ + growth_;
  last_ = resident_bytes;
  return !grew && resident_bytes > floor_ + slack_;
}

std::size_t ResidentBytes() {
  std::FILE* file = std::fopen("/proc/self/statm", "re");
  if (!file) return 0;
  unsigned long size = 0, resident = 0;
  const int read = std::fscanf(file, "%lu %lu", &size, &resident);
  std::fclose(file);
  if (read != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void TrimHeap() { ::malloc_trim(0); }

void SetHeapThresholds() {
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

namespace {

// The thread starts with every signal blocked: the process takes SIGTERM and the console's signals on the
// threads that wait for them, and a thread that did not block them would be killed by them instead.
std::thread WithoutSignals(std::function<void()> body) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::thread thread(std::move(body));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

}  // namespace

HeapTrimmer::HeapTrimmer(std::chrono::milliseconds interval)
    : thread_(WithoutSignals([this, interval] { Run(interval); })) {}

HeapTrimmer::~HeapTrimmer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::size_t HeapTrimmer::trims() const {
  std::lock_guard lock(mutex_);
  return trims_;
}

void HeapTrimmer::Run(std::chrono::milliseconds interval) {
  HeapTrimRule rule;
  std::unique_lock lock(mutex_);
  for (;;) {
    lock.unlock();
    const bool trim = rule.Check(ResidentBytes());
    if (trim) TrimHeap();
    lock.lock();
    if (trim) ++trims_;
    if (wake_.wait_for(lock, interval, [this] { return stop_; })) return;
  }
}

}  // namespace bx::support
