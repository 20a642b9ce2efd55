// The external HTML-to-PDF converter: where it is, what it is told, and one run of it as a child process that
// is awaited through its pidfd under a time limit, with at most one run per core at once.
#pragma once

#include "report/report_helper.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace bx::report {

namespace asio = boost::asio;

// Measured on a page of the template's usual shape: about 25,000 rows convert within it on one core; a longer
// run holds a core and a slot that other PDF requests wait for.
inline constexpr std::chrono::seconds kConverterTimeLimit{120};
// The converter is one busy core for its whole run; more runs than cores only slow every one of them down.
std::size_t ConverterSlotCount();

inline constexpr const char* kConverterName = "wkhtmltopdf";
// Debian's place for it, used when the executable's folder holds none.
inline constexpr const char* kSystemConverter = "/usr/bin/wkhtmltopdf";

// Tag of the log line for a converter stopped at its time limit.
inline constexpr const char* kConverterTimeLimitTag = "h6wq0tkv3e";

// The converter in exe_dir when that file is executable, else Debian's; none when neither is.
std::optional<std::string> FindConverter(const std::string& exe_dir);

// The page options that report 0's page style asks for.
std::vector<std::string> PageArguments(const StringDict& page_style);
// Everything after the program name: fixed options, the page options, the page path and the PDF path.
std::vector<std::string> ConverterArguments(const StringDict& page_style, const std::string& page_path,
                                            const std::string& pdf_path);

struct ConverterRun {
  bool started = false;
  int pid = -1;             // the child's, once started (reaped when the run returns)
  std::string start_error;  // when not started
  bool exited = false;      // ended by itself (exit status of any value), not by a signal or the limit
  bool timed_out = false;
  std::string exit_error;   // empty after exit status 0: "exit status N", "signal: N" or the limit's text
};

// Runs the converter with a fixed environment (HOME and XDG_RUNTIME_DIR set to work_dir), its standard streams
// on /dev/null and no other descriptor. The time limit counts from the call, the wait for a slot included.
// A coroutine destroyed before the child ends kills and reaps it.
asio::awaitable<ConverterRun> RunConverter(std::string program, std::vector<std::string> arguments,
                                           std::string work_dir, std::chrono::milliseconds limit);

}  // namespace bx::report
