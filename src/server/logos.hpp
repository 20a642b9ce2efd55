// Start-up upkeep: the left logo of the browser application, and the temporary report folder.
#pragma once

#include "report/report_handler.hpp"

#include <optional>
#include <string>

namespace bx::server {

inline constexpr const char* kCurrentLogo = "rs/img/TOVRA-ZEM-logo_FINAL-color.jpg";
inline constexpr const char* kSupersededLogo = "rs/img/TOVRA_ZEM Logo Color White Background.jpg";
inline constexpr const char* kLeftLogo = "rs/logos/LeftLogo.jpg";
using report::kTempReportFolder;

// Gives a site that never changed its logo the current default picture; a site's own picture stays.
void setupLogos(const std::string& rootPath);
// True when both files hold the same bytes. A file that cannot be read is logged and counts as different.
bool deepCompare(const std::string& first, const std::string& second);
std::optional<std::string> copyFileContents(const std::string& src, const std::string& dst);
// Creates temprpt and empties it of what earlier runs left.
std::optional<std::string> makeAndPurgeTempRpt(const std::string& rootPath);

}  // namespace bx::server
