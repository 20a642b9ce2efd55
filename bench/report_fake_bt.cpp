// The fake business tier in report mode for bench/report.py: one report whose data file has ROWS rows of six
// text columns, made once at start and served in 200 KiB chunks.
//   bx_report_fake_bt PORT ROWS META.json
// Prints "ready" when it listens and runs until it is killed.
#include "fakes/fake_bt.hpp"
#include "fakes/testkit.hpp"
#include "report/report_fake.hpp"  // tests/report

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT ROWS META.json\n", argv[0]);
    return 2;
  }
  bx::testkit::FakeBtOptions options;
  options.port = static_cast<std::uint16_t>(std::stoul(argv[1]));
  options.record = false;
  bx::testkit::FakeBt fake(options);
  bx::report::testing::ReportFiles files(fake, 200 * 1024);
  const long rows = std::atol(argv[2]);
  std::string data = "name,street,city,phone,email,note\n";
  for (long i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    data += "M\xc3\xbcller " + n + "," + n + " Long Street,Springfield," + "+1 555 " + n + ",client" + n +
            "@example.com,\"Note " + n + ", paid\"\n";
  }
  files.Serve("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", bx::testkit::ReadFile(argv[3]));
  files.Serve("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f1", std::move(data));
  files.SetTokens(bx::report::testing::TokenReply(
      boost::json::array{boost::json::array{"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f1"}}));
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
