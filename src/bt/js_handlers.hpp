// The one handler set of the process: it holds the server root that the route handlers read to find the
// folders below it. Created by start-up before the listener exists; read without locks afterwards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace bx::bt {

struct JSHandlers {
  // Created empty; nothing adds to it or reads it.
  std::map<std::string, std::function<void()>> handler_map;
  std::string root_path;
  std::mutex lock;
};

inline std::unique_ptr<JSHandlers> js_handlers;

// The URL prefix of every route but two; start-up sets it to "/brindlex" before anything reads it.
inline std::string Prefix;

inline std::unique_ptr<JSHandlers> MakeJSHandlers(std::string root_path) {
  auto handlers = std::make_unique<JSHandlers>();
  handlers->root_path = std::move(root_path);
  return handlers;
}

}  // namespace bx::bt
