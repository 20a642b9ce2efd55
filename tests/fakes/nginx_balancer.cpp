/*
 * Runs a real nginx as a round-robin proxy over loopback ports and tells afterwards which node
 * took each request. The constructor writes a complete configuration into the temporary folder,
 * starts nginx on it and returns once the port accepts connections. Log parses the access log that
 * this configuration defines, so the log_format line and the parser must change together.
 */
#include "fakes/nginx_balancer.hpp"

#include <sstream>
#include <stdexcept>
#include <thread>

namespace bx::testkit {

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

}  // namespace

NginxBalancer::NginxBalancer(std::vector<unsigned short> nodes, unsigned short port)
    : port_(port ? port : FreePort()) {
  const std::string dir = dir_.path().string();
  std::string upstream;
  for (unsigned short node : nodes) upstream += "    server 127.0.0.1:" + std::to_string(node) + ";\n";
  // One process (no master, one worker's round robin), nothing written outside the folder.
  WriteFile(dir_.path() / "nginx.conf",
            "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                "/error.log;\nevents { worker_connections 256; }\nhttp {\n"
                "  log_format node '$upstream_addr $request_method $uri $status';\n"
                "  access_log " + dir + "/access.log node;\n"
                "  client_body_temp_path " + dir + "/body;\n  proxy_temp_path " + dir + "/proxy;\n"
                "  fastcgi_temp_path " + dir + "/fastcgi;\n  uwsgi_temp_path " + dir + "/uwsgi;\n"
                "  scgi_temp_path " + dir + "/scgi;\n"
                "  upstream nodes {\n" + upstream + "  }\n"
                "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
                "    location / {\n      proxy_pass http://nodes;\n      proxy_set_header Host $http_host;\n"
                "      proxy_next_upstream off;\n    }\n  }\n}\n");
  // The -e option sends messages from before the configuration is read to the same error.log that
  // the exception below quotes.
  nginx_ = std::make_unique<Child>(
      std::vector<std::string>{kNginx, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"},
      std::map<std::string, std::string>{});
  // Starting on a machine busy with the rest of the suite can take a while.
  for (int i = 0; i < 1000 && !PortOpen(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop gives up after 1000 rounds of 20 ms, about 20 seconds; this last look decides between
  // success and failure.
  if (!PortOpen(port_)) throw std::runtime_error("nginx did not start: " + ReadFile(dir_.path() / "error.log"));
}

std::vector<NginxBalancer::Passed> NginxBalancer::Log() const {
  std::vector<Passed> passed;
  std::istringstream lines(ReadFile(dir_.path() / "access.log"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string upstream;
    Passed entry;
    fields >> upstream >> entry.method >> entry.path >> entry.status;
    const std::size_t colon = upstream.rfind(':');
    if (colon != std::string::npos) entry.node = static_cast<unsigned short>(std::stoi(upstream.substr(colon + 1)));
    passed.push_back(std::move(entry));
  }
  return passed;
}

}  // namespace bx::testkit
