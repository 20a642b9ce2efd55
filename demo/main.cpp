// bx_demo_bt: the demonstration business tier that scripts/run.sh starts beside the server.
//
//   bx_demo_bt [--port N] [--files DIR] [--data DIR] [--signon FILE]
//
// Listens on 127.0.0.1:N (default 8000, where the server's default settings look for the business tier; 0 picks
// a free port) and answers document requests posted to any path. Uploaded attachments are kept in DIR (default
// bx_demo_files in the system's temporary folder) as files ending in .bin and .part, which are the
// demonstration's own: it removes those left from an earlier run when it starts. --data names the folder of the
// fixtures (users, clients, report layouts). --signon names the identity providers to offer and the server to
// push their settings to (the file's format is in signon.hpp); without it there is no single sign-on. Prints "demo business tier at URL" once it listens, and runs until SIGINT or SIGTERM.
#include "app.hpp"

#include "fakes/fake_bt.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  try {
    std::uint16_t port = 8000;
    std::filesystem::path files = std::filesystem::temp_directory_path() / "bx_demo_files";
    std::filesystem::path data = BX_DEMO_DATA;
    std::optional<bx::demo::SignOnConfig> signon;
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (i + 1 < argc && arg == "--port") {
        port = static_cast<std::uint16_t>(std::stoul(argv[++i]));
      } else if (i + 1 < argc && arg == "--files") {
        files = argv[++i];
      } else if (i + 1 < argc && arg == "--data") {
        data = argv[++i];
      } else if (i + 1 < argc && arg == "--signon") {
        signon = bx::demo::ReadSignOnConfig(argv[++i]);
      } else {
        std::fprintf(stderr, "usage: %s [--port N] [--files DIR] [--data DIR] [--signon FILE]\n", argv[0]);
        return 2;
      }
    }
    // Blocked before any thread starts, so that sigwait below receives them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    bx::demo::DemoApp app(data, files, std::move(signon));
    std::mutex one_at_a_time;

    bx::testkit::FakeBtOptions options;
    options.port = port;
    options.record = false;
    bx::testkit::FakeBt server(options);
    server.SetResponder([&](const bx::testkit::ReceivedRequest& request) {
      bx::testkit::FakeAnswer answer;
      std::lock_guard lock(one_at_a_time);
      try {
        answer.body = app.Answer(request.envelope);
      } catch (const std::exception& e) {
        std::cerr << "bx_demo_bt: " << request.document_id << ": " << e.what() << std::endl;
        answer.status = 500;
        answer.body = R"({"error":"the demonstration business tier failed"})";
      }
      return std::optional(std::move(answer));
    });
    std::cout << "demo business tier at " << server.Url() << std::endl;

    int signal = 0;
    sigwait(&stop, &signal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bx_demo_bt: %s\n", e.what());
    return 1;
  }
  return 0;
}
