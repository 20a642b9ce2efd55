// A real redis-server for a test: its own process on a free loopback port, with no persistence, stopped by the
// test (or at the end of its scope). Stop and Start again keep the port, as a store restarted in place.
#pragma once

#include "fakes/testkit.hpp"

#include <string>
#include <sys/types.h>

namespace bx::testkit {

class RedisServer {
 public:
  // password: empty for none (requirepass otherwise).
  explicit RedisServer(std::string password = {});
  // TLS only (rediss://), with this certificate and key; clients show no certificate.
  struct Tls {
    std::string cert;
    std::string key;
  };
  RedisServer(std::string password, Tls tls);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts the process and waits until it accepts connections; throws when it does not.
  void Start();
  // Ends the process (SIGKILL: the store is gone at once, as a crash) and waits for it.
  void Stop();
  // SIGSTOP and SIGCONT: a store that holds its connections open and answers nothing.
  void Pause();
  void Resume();
  unsigned short port() const { return port_; }
  std::string Url(int db = 0) const;

 private:
  TempDir dir_;
  std::string password_;
  Tls tls_;
  unsigned short port_;
  pid_t pid_ = -1;
};

}  // namespace bx::testkit
