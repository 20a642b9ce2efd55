/*
 * Makes error objects and the random keys that link them to the log. Make_err draws a key, logs
 * the cause under it, counts the source tag and returns an object without the cause, so the log is
 * the place to look the cause up. Sess_error keeps the three texts until Mapify or Error hands
 * them to Make_err.
 */
#include "bt/errors.hpp"

#include "bt/redact.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"
#include "support/metrics.hpp"

#include <openssl/rand.h>

#include <array>
#include <exception>

namespace bx::bt {

namespace json = boost::json;
using support::StdLog;

namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kLetters = 26;

// A uniform index below `range`: bytes at or above the largest multiple of range are drawn again, which is
// what keeps "byte % range" free of bias.
class UniformDraw {
 public:
  bool Next(std::size_t range, std::size_t& index) {
    // For 26 the limit is 234 (9 * 26) and for 36 it is 252 (7 * 36), so byte 240 is redrawn for a
    // first letter but gives index 24 for a later character. The range must lie from 1 to 256:
    // zero would divide by zero, and a larger one makes the limit 0 and the loop endless.
    const std::size_t limit = 256 - 256 % range;
    for (;;) {
      if (used_ == pool_.size()) {
        if (RAND_bytes(pool_.data(), static_cast<int>(pool_.size())) != 1) return false;
        used_ = 0;
      }
      const std::size_t byte = pool_[used_++];
      if (byte < limit) {
        index = byte % range;
        return true;
      }
    }
  }

 private:
  std::array<unsigned char, 32> pool_{};
  // Starting at the pool's size makes the first Next fill the pool before reading from it.
  std::size_t used_ = 32;
};

}  // namespace

std::string make_key(std::size_t n) {
  std::string key;
  key.reserve(n);
  UniformDraw draw;
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t index = 0;
    if (!draw.Next(k == 0 ? kLetters : kAlphabet.size(), index)) {
      StdLog().Println("make_key: the random source failed");
      // A partly built key is dropped, so the result has either n characters or none.
      return {};
    }
    key.push_back(kAlphabet[index]);
  }
  return key;
}

json::object Make_err(std::string_view source_tag, std::string_view cause, std::string_view detail) {
  std::string id = make_key(6);
  StdLog().Println("Id:", id, "SourceId:", source_tag, "Err:", cause, detail);
  support::metrics::CountErrorTag(source_tag);
  json::object error;
  error["err_id"] = id;
  error["err"] = kErrText;
  error["err_obj"] = "{}";
  return error;
}

std::string map_to_str(const json::object& object) {
  try {
    return support::WriteJson(json::value(object));
  } catch (const std::exception& failure) {
    StdLog().Println("err_to_fmt err ", failure.what(), "lcqr96j09v");
    return {};
  }
}

void err_to_fmt(const json::object& object) {
  try {
    StdLog().Println(RedactedJson(object));
  } catch (const std::exception& failure) {
    StdLog().Println("err_to_fmt err ", failure.what(), "lcqr96j09v");
  }
}

json::object Sess_error::Mapify() const { return Make_err(id, error, err_obj); }

std::string Sess_error::Error() const { return map_to_str(Mapify()); }

}  // namespace bx::bt
