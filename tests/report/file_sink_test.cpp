// The download's file sink: each chunk is written while the next is fetched, a chunk past the limit is refused,
// and a failed write is reported at the next chunk or at Finish.
#include "report/file_sink.hpp"

#include "fakes/fake_bt.hpp"
#include "fakes/testkit.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace bx::report {
namespace {

using boost::system::error_code;

// Each Write's result and Finish's, for the chunks given, through a real descriptor.
std::vector<error_code> WriteChunks(int fd, std::uint64_t limit, std::vector<std::string> chunks) {
  testkit::IoThreads io(1);
  return io.Run([](int fd, std::uint64_t limit, std::vector<std::string> chunks) -> asio::awaitable<std::vector<error_code>> {
    FileSink sink(co_await asio::this_coro::executor, fd, limit);
    std::vector<error_code> results;
    for (const std::string& chunk : chunks) results.push_back(co_await sink.Write(chunk));
    results.push_back(co_await sink.Finish());
    co_return results;
  }(fd, limit, std::move(chunks)));
}

TEST(FileSink, ChunksInOrderAndTheLimit) {
  testkit::TempDir dir;
  const auto path = dir.path() / "data";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::vector<std::string> chunks;
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    chunks.push_back(std::string(1000 + i, static_cast<char>('a' + i % 26)));
    expected += chunks.back();
  }
  EXPECT_EQ(WriteChunks(fd, expected.size(), chunks), std::vector<error_code>(51));
  ::close(fd);
  EXPECT_EQ(testkit::ReadFile(path), expected);

  fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto results = WriteChunks(fd, 5, {"abc", "def"});
  ::close(fd);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(results[0]);
  EXPECT_EQ(results[1], make_error_code(boost::system::errc::file_too_large));
  EXPECT_FALSE(results[2]);
  EXPECT_EQ(testkit::ReadFile(path), "abc");
}

TEST(FileSink, FailedWriteShowsAtTheNextChunkOrAtFinish) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const error_code full(ENOSPC, boost::system::system_category());
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(WriteChunks(fd, 100, {"x", "y"}), (std::vector<error_code>{{}, full, {}}));
  EXPECT_EQ(WriteChunks(fd, 100, {"x"}), (std::vector<error_code>{{}, full}));
  ::close(fd);
}

}  // namespace
}  // namespace bx::report
