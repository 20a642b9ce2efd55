// Captures the standard log, the debug log or both for the lifetime of an object. Afterwards the standard log
// writes to standard error again and the debug log drops its lines, as before start-up connects them.
#pragma once

#include "support/log.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace bx::testkit {

enum class Logs { Std = 1, Debug = 2, Both = Std | Debug };

class LogCapture {
 public:
  explicit LogCapture(Logs which = Logs::Std) : which_(which), store_(std::make_shared<Store>()) {
    // Both logs share one store so that their lines keep the order in which they were written.
    if (Has(Logs::Std)) support::StdLog().SetOutput(std::make_shared<Sink>(store_, ""));
    if (Has(Logs::Debug)) support::DebugLog().SetOutput(std::make_shared<Sink>(store_, kDebugPrefix));
  }
  ~LogCapture() {
    if (Has(Logs::Std)) support::StdLog().SetOutput(support::StderrSink());
    if (Has(Logs::Debug)) support::DebugLog().SetOutput(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages: each line without the debug prefix, its date-and-time stamp and its final line feed.
  std::vector<std::string> lines() const {
    std::lock_guard lock(store_->mutex);
    std::vector<std::string> messages;
    messages.reserve(store_->lines.size());
    for (const Line& line : store_->lines) messages.push_back(Message(line));
    return messages;
  }
  // The lines exactly as the logger wrote them.
  std::vector<std::string> raw() const {
    std::lock_guard lock(store_->mutex);
    std::vector<std::string> written;
    written.reserve(store_->lines.size());
    for (const Line& line : store_->lines) written.push_back(line.text);
    return written;
  }
  // The messages, each followed by a line feed.
  std::string text() const {
    std::string all;
    for (const std::string& message : lines()) all.append(message).push_back('\n');
    return all;
  }
  // The raw lines one after another.
  std::string raw_text() const {
    std::string all;
    for (const std::string& line : raw()) all.append(line);
    return all;
  }
  // True when some raw line holds the text.
  bool Contains(std::string_view text) const {
    std::lock_guard lock(store_->mutex);
    for (const Line& line : store_->lines)
      if (line.text.find(text) != std::string::npos) return true;
    return false;
  }
  // Forgets what was captured so far; the capture goes on.
  void Clear() {
    std::lock_guard lock(store_->mutex);
    store_->lines.clear();
  }

 private:
  static constexpr std::string_view kDebugPrefix = "debug: ";
  static constexpr std::size_t kStampSize = std::string_view("YYYY/MM/DD HH:MM:SS ").size();

  struct Line {
    std::size_t prefix_size;
    std::string text;
  };
  struct Store {
    std::mutex mutex;
    std::vector<Line> lines;
  };
  class Sink final : public support::LineSink {
   public:
    Sink(std::shared_ptr<Store> store, std::string_view prefix) : store_(std::move(store)), prefix_(prefix) {}
    void WriteLine(std::string_view line) override {
      std::size_t prefix_size = line.starts_with(prefix_) ? prefix_.size() : 0;
      std::lock_guard lock(store_->mutex);
      store_->lines.push_back({prefix_size, std::string(line)});
    }

   private:
    std::shared_ptr<Store> store_;
    std::string_view prefix_;
  };

  static std::string Message(const Line& line) {
    std::string message = line.text.substr(std::min(line.prefix_size + kStampSize, line.text.size()));
    if (!message.empty() && message.back() == '\n') message.pop_back();
    return message;
  }
  bool Has(Logs log) const { return (static_cast<int>(which_) & static_cast<int>(log)) != 0; }

  Logs which_;
  std::shared_ptr<Store> store_;
};

}  // namespace bx::testkit
