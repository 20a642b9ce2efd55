// The checked JSON decoder (numbers kept as their literal text): what decodes must write back, compact and
// indented, as text that decodes to the same value. Beside it the envelope decoder with its depth bound and
// the settings file's decoding, from a settings file holding the input.
#include "fuzz_input.hpp"

#include "bt/envelope.hpp"
#include "bt/settings.hpp"
#include "support/cloud_ezjson.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace bx;

// A root folder of this process, made once and removed at exit (never destroyed itself, so the exit handler
// can still read it).
const std::string& SettingsRoot() {
  static const std::string* root = [] {
    // Memory-backed where there is one: a file write per input is most of the target's time.
    char pattern[] = "/dev/shm/bx_fuzz_settings_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    fuzz::Require(made != nullptr, "a temporary root folder");
    std::filesystem::create_directories(std::filesystem::path(made) / bt::kSettingsFolder);
    auto* text = new std::string(made);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(SettingsRoot(), ec);
    });
    return text;
  }();
  return *root;
}

void CheckRoundTrip(std::string_view text) {
  auto decoded = support::cloud::DecodeStr(text);
  if (decoded.err) return;
  for (bool pretty : {false, true}) {
    auto written = support::cloud::Byteify(decoded.value, pretty);
    fuzz::Require(!written.err, "a decoded object can be written");
    auto again = support::cloud::DecodeStr(written.value);
    fuzz::Require(!again.err, "written text decodes");
    fuzz::Require(again.value == decoded.value, "written text decodes to the same value");
  }
}

void CheckSettings(std::string_view text) {
  const std::filesystem::path file = std::filesystem::path(SettingsRoot()) / bt::kSettingsFolder / bt::kSettingsFile;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  bt::Settings settings;
  bt::LoadConfig(SettingsRoot(), settings);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLogs();
  const std::string_view text = fuzz::Text(data, size);
  CheckRoundTrip(text);
  bt::DecodeObject(text);
  CheckSettings(text);
  return 0;
}
