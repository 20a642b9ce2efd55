// nginx as the load balancer in front of several servers for a test: round robin over the nodes from one worker,
// so requests take the nodes strictly in turn, and an access log that names the node of every request.
#pragma once

#include "fakes/child.hpp"
#include "fakes/testkit.hpp"

#include <memory>
#include <string>
#include <vector>

namespace bx::testkit {

class NginxBalancer {
 public:
  // Listens on 127.0.0.1:port (0: a free one) and passes every request on to 127.0.0.1 at the nodes' ports.
  // Throws when nginx does not start.
  explicit NginxBalancer(std::vector<unsigned short> nodes, unsigned short port = 0);
  unsigned short port() const { return port_; }

  struct Passed {
    unsigned short node = 0;  // the port of the node that answered
    std::string method;
    std::string path;  // without the query
    unsigned status = 0;
  };
  // Every request passed on so far, in order.
  std::vector<Passed> Log() const;

 private:
  TempDir dir_;
  unsigned short port_;
  std::unique_ptr<Child> nginx_;
};

}  // namespace bx::testkit
