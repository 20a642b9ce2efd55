// What one start of the application made, as the core sees it: the core keeps it alive for as long as any
// connection of that start runs and hands it to every request. The layers above derive their parts from it.
#pragma once

#include <memory>

namespace bx::http {

class AppState : public std::enable_shared_from_this<AppState> {
 public:
  virtual ~AppState() = default;
};

}  // namespace bx::http
