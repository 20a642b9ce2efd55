// The one handler set of a start: it holds the server root that the route handlers read to find the folders
// below it. Filled by start-up before the listener exists; read without locks afterwards.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace bx::bt {

struct JSHandlers {
  // Created empty; nothing adds to it or reads it.
  std::map<std::string, std::function<void()>> handler_map;
  std::string root_path;
  std::mutex lock;
};

}  // namespace bx::bt
