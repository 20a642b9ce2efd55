#include "support/errs.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace bx::support {

std::string Rfc3339Local(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[40];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::string text(stamp, n);
  long offset = local.tm_gmtoff;
  if (offset == 0) return text + "Z";
  char zone[32];
  long magnitude = std::labs(offset) / 60;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return text + zone;
}

Err NewClnErr(std::string_view tag, std::string_view message) {
  std::string text;
  text.append(message).append(" - ").append(tag).append(" - ");
  text.append(Rfc3339Local(std::chrono::system_clock::now()));
  return ClnErr{std::move(text)};
}

Err ErrIfErr(std::string_view tag, const Err& err) {
  if (!err) return std::nullopt;
  return NewClnErr(tag, err->text);
}

Err ErrIfErr(std::string_view tag, const std::optional<std::string>& err) {
  if (!err) return std::nullopt;
  return NewClnErr(tag, *err);
}

Err ErrIfErr(std::string_view tag, const boost::system::error_code& err) {
  if (!err) return std::nullopt;
  return NewClnErr(tag, err.message());
}

Err TraceIfErr(const Err& err, std::string_view tag, std::string_view message) {
  if (!err) return std::nullopt;
  std::string text;
  text.reserve(err->text.size() + message.size() + tag.size() + 5);
  text.append(err->text).append("\n>").append(message).append(" - ").append(tag);
  return ClnErr{std::move(text)};
}

}  // namespace bx::support
