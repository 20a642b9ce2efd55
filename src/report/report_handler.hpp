// The report link of the browser application: the business tier names a request's report files, they are
// downloaded into a folder of the request's own, rendered into one HTML page and served as it or as a PDF.
#pragma once

#include "bt/state.hpp"
#include "http/message.hpp"
#include "report/report_helper.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bx::report {

namespace asio = boost::asio;

// Under the server root; start-up creates it and empties it of what earlier runs left.
inline constexpr const char* kTempReportFolder = "temprpt";

// A meta file describes a page layout in a few kilobytes; 16 MiB is the largest JSON the gateway takes anywhere.
inline constexpr std::uint64_t kMaxMetaFileBytes = 16 * 1024 * 1024;
// About ten million rows of a usual report: far past what a page can show, and a bound on the disk one
// request can fill.
inline constexpr std::uint64_t kMaxDataFileBytes = 1024ull * 1024 * 1024;
// Reports on one page; a token document with more rows is refused rather than downloading without end.
inline constexpr std::size_t kMaxReportsPerRequest = 100;
// Tag of the log line for a token document with more reports than that.
inline constexpr const char* kTooManyReportsTag = "p4ynz2rk8d";

asio::awaitable<void> Aj_handle_report(http::Request& req, http::Response& resp);

struct RptTokens {
  boost::json::object reply;
  std::optional<std::string> error;
};
// The report token request; the reply as it came, or a failure when the peek was not "{}".
asio::awaitable<RptTokens> Get_rpt_tokens(const bt::BtState& state, std::string session_token, std::string report_id);

struct CopyResult {
  RptPaths paths;
  std::optional<std::string> error;
};
// Downloads one report's meta and data files into the folder.
asio::awaitable<CopyResult> copyToRptPaths(const bt::BtState& state, std::string meta_token, std::string data_token,
                                           std::string session_token, std::string page_id, std::string folder);

struct ReportFileName {
  std::string name;
  std::optional<std::string> error;
};
// "f" and the token's 16 bytes in lower-case hex; only the 36- and 32-character GUID forms are taken.
ReportFileName reportFileName(std::string_view token);

}  // namespace bx::report
