/*
 * Answers a report link with an HTML page or a PDF. Report checks the session and the path, makes
 * a folder, asks the business tier for file tokens, downloads two files for a report, renders the
 * page and, for "pdf", runs the converter on it; a step that fails logs a tagged line and answers
 * NotFound. Blocking work is packed into small function objects that own their strings and run
 * through RunBlocking, which keeps it off the coroutine's thread. Aj_handle_report owns the
 * RequestFolder, so the folder outlives Report and is removed after it.
 */
#include "report/report_handler.hpp"

#include "bt/bt_interface.hpp"
#include "bt/catch_all.hpp"
#include "bt/doc_request.hpp"
#include "bt/envelope.hpp"
#include "bt/errors.hpp"
#include "bt/ezjson.hpp"
#include "bt/fields.hpp"
#include "bt/redact.hpp"
#include "files/download.hpp"
#include "gateway/headers.hpp"
#include "gateway/session.hpp"
#include "gateway/state.hpp"
#include "http/http_date.hpp"
#include "report/converter.hpp"
#include "report/file_sink.hpp"
#include "support/ascii.hpp"
#include "support/blocking_pool.hpp"
#include "support/guid.hpp"
#include "support/log.hpp"
#include "support/program_path.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bx::report {

namespace {

namespace json = boost::json;
namespace bhttp = boost::beast::http;
using support::DebugLog;
using support::StdLog;

// Draws of a folder key before giving up: a taken six-character name is rare, several in a row mean the
// random source is broken.
constexpr int kFolderKeyDraws = 8;

// Empty pieces are kept, so "/a/b" gives "", "a" and "b", and an empty text gives one empty piece.
// The count of parts checked in Report relies on this.
std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    pieces.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::string ListText(const std::vector<std::string>& parts) {
  std::string text = "[";
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? " " : "") + parts[i];
  return text + "]";
}

// The request's own folder under temprpt, removed with everything in it when the request ends.
struct RequestFolder {
  // Empty means there is nothing to remove: the path is set once the folder exists and emptied
  // when the handler takes over its removal.
  std::string path;
  // Only when the coroutine is destroyed before its end (server stop); the handler removes it on the pool.
  ~RequestFolder() {
    if (!path.empty()) {
      // The error_code form keeps file system errors from being thrown, which would end the
      // program if it happened in a destructor.
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
};

struct MakeFolder {
  std::string parent;
  // The key; raises when no folder could be made.
  std::string operator()() const {
    for (int draw = 0; draw < kFolderKeyDraws; ++draw) {
      const std::string key = bt::make_key(6);
      if (key.empty()) throw std::runtime_error("unable to draw a report key");
      const std::string path = parent + "/" + key;
      // mkdir is itself the test for a taken name, so two requests drawing the same key cannot
      // both get the folder. Only EEXIST leads to another draw; a full disk or a parent that does
      // not exist would fail the same way again.
      if (::mkdir(path.c_str(), 0700) == 0) return key;
      if (errno != EEXIST) throw std::runtime_error("mkdir " + path + ": " + std::strerror(errno));
    }
    throw std::runtime_error("no free report folder name under " + parent);
  }
};

struct RemoveFolder {
  std::string path;
  void operator()() const {
    // A failed removal is dropped: the answer is already settled by then and does not depend on
    // it.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

struct OpenForWrite {
  std::string path;
  // The descriptor, or -errno.
  int operator()() const {
    // O_TRUNC lets a token that appears twice in one request be downloaded again over the first
    // copy, since both give the same file name. O_CLOEXEC keeps the descriptor out of a converter
    // started meanwhile by another request.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // errno belongs to the pool's thread, so it has to travel in the return value; the coroutine
    // may resume on another thread and would read a different errno.
    return fd >= 0 ? fd : -errno;
  }
};

// The result of close is kept because some file systems report a failed write only there.
struct CloseFile {
  int fd;
  int operator()() const { return ::close(fd) == 0 ? 0 : errno; }
};

// Creates the file and downloads the token into it; none or the error object's text.
asio::awaitable<std::optional<std::string>> DownloadInto(const bt::BtState& state, const std::string& path,
                                                         std::uint64_t limit, const std::string& session_token,
                                                         const std::string& token, const std::string& page_id,
                                                         const char* make_tag, const char* make_message,
                                                         const char* download_tag, const char* download_message) {
  OpenForWrite open{path};
  const int fd = co_await support::RunBlocking(std::move(open));
  if (fd < 0) co_return bt::Map_to_json(bt::Make_err(make_tag, make_message, std::strerror(-fd)));
  FileSink sink(co_await asio::this_coro::executor, fd, limit);
  files::DownloadResult result = co_await files::chunked_download(state, sink, session_token, token, page_id);
  // Awaited even when the download failed: a write may still be running on the pool, and closing
  // the descriptor under it could send the bytes to another file that got the same number.
  const boost::system::error_code last_write = co_await sink.Finish();
  CloseFile close{fd};
  const int close_error = co_await support::RunBlocking(std::move(close));
  // Errors are looked at in the order they arise: download, last write, close. The descriptor is
  // closed by now whichever of them is returned.
  if (!result.ok()) {
    const std::string detail = result.error.empty() ? "incomplete download" : result.error;
    co_return bt::Map_to_json(bt::Make_err(download_tag, download_message, detail));
  }
  if (last_write) co_return bt::Map_to_json(bt::Make_err(download_tag, download_message, last_write.message()));
  if (close_error != 0) co_return bt::Map_to_json(bt::Make_err(download_tag, download_message, std::strerror(close_error)));
  co_return std::nullopt;
}

struct Rendered {
  PageResult page;
  StringDict page_style;  // report 0's "page.*" styles
};

// Loading, the page and the helper's clean-up: seconds of CPU and disk for a large report.
struct Render {
  std::vector<RptPaths> paths;
  std::string title;
  std::string folder;
  std::string key;
  // Not const, because it moves the paths and the title into the helper; one Render is good for
  // one run.
  Rendered operator()() {
    auto helper = NewReportHelper(std::move(paths), std::move(title));
    // Declared after the helper, so it is destroyed first, while the helper is still alive, and it
    // also runs when making the page throws. If NewReportHelper itself throws, this is not reached
    // and the files go with the request's folder.
    struct Cleanup {
      reportHelper& helper;
      ~Cleanup() { helper.Cleanup(); }
    } cleanup{*helper};
    Rendered rendered;
    rendered.page = helper->MakeForSearchList(folder, key);
    // A token document without rows gives a helper with no report 0, so its styles may not be
    // asked for; page_style then stays empty.
    if (helper->NumReports() > 0) {
      for (const auto& [name, value] : helper->Styles(0)) {
        // The prefix stays in the name: "page.margin" is stored as "page.margin", while
        // "rpt_row.margin" is left out.
        if (name.starts_with("page.")) rendered.page_style.emplace(name, value);
      }
    }
    return rendered;
  }
};

struct OpenedFile {
  // Stays -1 when the file could not be opened or its status not read; size and modified mean
  // nothing then.
  int fd = -1;
  std::uint64_t size = 0;
  std::time_t modified = 0;
};

// Opened and removed from the folder; served from the descriptor.
struct OpenForServing {
  std::string path;
  // An unlinked file keeps its data until its last descriptor is closed, so the request's folder
  // can be removed before the body has been sent. Size and time are read from the descriptor, not
  // the name, and so describe the very file that is served.
  OpenedFile operator()() const {
    OpenedFile file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return file;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      ::close(fd);
      return file;
    }
    ::unlink(path.c_str());
    file.fd = fd;
    file.size = static_cast<std::uint64_t>(status.st_size);
    file.modified = status.st_mtime;
    return file;
  }
};

struct CloseQuietly {
  int fd;
  void operator()() const { ::close(fd); }
};

// The whole file, whatever Range or validators the request carries: every answer is a new document.
asio::awaitable<void> ServeFile(http::Response& resp, const std::string& path, std::string_view content_type,
                                bool refuse_empty) {
  OpenForServing open{path};
  const OpenedFile file = co_await support::RunBlocking(std::move(open));
  if (file.fd < 0) co_return resp.NotFound();
  // Used for the PDF, where zero bytes mean the converter wrote nothing. Here the descriptor has
  // not been handed to the response yet, so it must be closed before returning.
  if (refuse_empty && file.size == 0) {
    CloseQuietly close{file.fd};
    co_await support::RunBlocking(std::move(close));
    co_return resp.NotFound();
  }
  resp.set_status(bhttp::status::ok);
  resp.header.set(bhttp::field::content_type, content_type);
  resp.header.set(bhttp::field::last_modified, http::HttpDate(file.modified));
  // From here the descriptor is the response's to use; closing it in this function would cut off
  // the body.
  resp.SendFile(file.fd, file.size);
}

// The folder is the caller's object, not a local one, because a destructor cannot co_await: the
// caller can still remove it on the pool after this coroutine has ended, whichever return was
// taken.
asio::awaitable<void> Report(http::Request& req, http::Response& resp, RequestFolder& request_folder) {
  const gateway::GatewayState& state = gateway::State(req);
  if (!gateway::setUpDnRpHeaders(state.settings, resp)) co_return;
  DebugLog().Println("In Aj_handle_report:", req.path);

  if (req.method() != bhttp::verb::get) {
    StdLog().Println("Aj_handle_report r.Method != GET", "v7prmjav3k");
    co_return resp.NotFound();
  }
  gateway::SessionRead session = co_await gateway::readSessId(state, req);
  if (session.error) {
    StdLog().Println(*session.error, "a3gy304tvr");
    co_return resp.NotFound();
  }

  const std::string_view path =
      std::string_view(req.path).starts_with(state.Prefix) ? std::string_view(req.path).substr(state.Prefix.size())
                                                           : std::string_view(req.path);
  // A rest of "/x/PDF/42/Sales.pdf" splits into "", "x", "PDF", "42" and "Sales.pdf": five parts,
  // giving type "pdf", report id "42" and title "Sales". The first two parts are not looked at.
  const std::vector<std::string> parts = Split(path, '/');
  DebugLog().Println("Aj_handle_report parts:", ListText(parts));
  if (parts.size() != 5) {
    StdLog().Println("Aj_handle_report len(parts) != 5", path, "dvevup4i1a");
    co_return resp.NotFound();
  }
  // The title ends at the first dot, so "Q1.east.pdf" gives "Q1". The extension does not choose
  // the format; parts[2] does.
  const std::size_t dot = parts[4].find('.');
  if (dot == std::string::npos) {
    StdLog().Println("Aj_handle_report:", "report path missing file name", path, "c9cs92nich");
    co_return resp.NotFound();
  }
  const std::string title = parts[4].substr(0, dot);
  const std::string download_type = support::AsciiLower(parts[2]);
  const std::string& report_id = parts[3];
  // Checked before anything is fetched: a type that makes no answer would download the reports for nothing.
  if (download_type == "pl") {
    StdLog().Println("Aj_handle_report paged list is not implemented.");
    co_return resp.NotFound();
  }
  if (download_type != "fl" && download_type != "pdf") {
    StdLog().Println("Unexpected download type:", download_type);
    co_return resp.NotFound();
  }

  // A folder of the request's own: two requests given the same tokens would otherwise write and delete each
  // other's files.
  const std::string temp_root = state.js_handlers.root_path + "/" + kTempReportFolder;
  MakeFolder make{temp_root};
  const std::string key = co_await support::RunBlocking(std::move(make));
  const std::string folder = temp_root + "/" + key;
  // Set as soon as the folder exists and before anything is put in it, so every later return or
  // exception leaves the caller a folder to remove.
  request_folder.path = folder;

  RptTokens tokens = co_await Get_rpt_tokens(state, session.token, report_id);
  if (tokens.error) {
    StdLog().Println("Aj_handle_report error getting report tokens:", *tokens.error, "cks1ugo6lz");
    co_return resp.NotFound();
  }
  DebugLog().Println("Aj_handle_report got report token doc, rptDocErr=", "");
  // The document carries file tokens.
  DebugLog().Println("Aj_handle_report got report token doc, doc=" + std::string(bt::kRedacted));

  const auto oi = bt::ezjson::KnownMap(tokens.reply, "o/i");
  if (!oi.ok()) {
    StdLog().Println("Aj_handle_report get o/i meta file token", *oi.error, "oed9k78r85");
    co_return resp.NotFound();
  }
  const auto page_id = bt::ezjson::KnownString(tokens.reply, "o/page_id");
  if (!page_id.ok()) {
    StdLog().Println("Aj_handle_report unable to get o/page_id", *page_id.error, "w7nccmqmho");
    co_return resp.NotFound();
  }
  const auto rows = bt::ezjson::KnownArray(oi.value, "Rows");
  if (!rows.ok()) {
    StdLog().Println("Aj_handle_report", *rows.error, "kke97fff");
    co_return resp.NotFound();
  }
  // Checked before the first download, since a row costs up to two files on disk. With the limit
  // at 100, 100 rows pass and 101 are refused.
  if (rows.value.size() > kMaxReportsPerRequest) {
    StdLog().Println("Aj_handle_report too many reports:", rows.value.size(), "limit:", kMaxReportsPerRequest,
                     kTooManyReportsTag);
    co_return resp.NotFound();
  }

  std::vector<RptPaths> reports;
  for (std::size_t r = 0; r < rows.value.size(); ++r) {
    const auto meta_token = bt::StrFieldFromDoc(static_cast<int>(r), "MetaFileToken", oi.value);
    if (!meta_token.ok()) {
      // The meta token decides whether a row counts as a report. Without one in row 0 there is
      // nothing to show and the request fails; in a later row it ends the list, so tokens in rows
      // 0 and 1 but not in 2 give a page of two reports. A row that has a meta token but no data
      // token fails the request.
      if (r == 0) {
        StdLog().Println("Aj_handle_report get meta file token", *meta_token.error, "xg946ikjse");
        co_return resp.NotFound();
      }
      break;
    }
    DebugLog().Println("Aj_handle_report metaToken=" + std::string(bt::kRedacted));
    const auto data_token = bt::StrFieldFromDoc(static_cast<int>(r), "DataFileToken", oi.value);
    if (!data_token.ok()) {
      StdLog().Println("Aj_handle_report get data file token", *data_token.error, "wgfx35clbs");
      co_return resp.NotFound();
    }
    DebugLog().Println("Aj_handle_report dataToken=" + std::string(bt::kRedacted));
    CopyResult copy = co_await copyToRptPaths(state, meta_token.value, data_token.value, session.token,
                                              page_id.value, folder);
    if (copy.error) {
      StdLog().Println("Aj_handle_report copy report files error", *copy.error, "o3dm7lhnf9");
      co_return resp.NotFound();
    }
    // The order matters: a report's place in this vector becomes its position in the helper, and
    // the "page." styles of position 0 go to the converter.
    reports.push_back(std::move(copy.paths));
  }
  DebugLog().Println("Aj_handle_report Login token:", bt::kRedacted, "Page id:", page_id.value);

  Render render{std::move(reports), title, folder, key};
  const Rendered rendered = co_await support::RunBlocking(std::move(render));

  if (download_type == "fl") {
    if (rendered.page.error) {
      StdLog().Println("Aj_handle_report unable to make filter list report", *rendered.page.error, "m0pszrqywv");
      co_return resp.NotFound();
    }
    DebugLog().Println("Aj_handle_report serving file:", rendered.page.path);
    co_await ServeFile(resp, rendered.page.path, "text/html; charset=utf-8", false);
    co_return;
  }

  if (rendered.page.error) {
    StdLog().Println("Aj_handle_report unable to make pdf report", *rendered.page.error, "ku9abnsa6u");
    co_return resp.NotFound();
  }
  // The key names both the folder and the files in it: key "abc123" gives "abc123/abc123_rpt.htm"
  // for the page and "abc123/abc123.pdf" here.
  const std::string pdf_path = folder + "/" + key + ".pdf";
  const std::string exe_dir = support::ExeDir();
  const std::optional<std::string> program = FindConverter(exe_dir);
  DebugLog().Println("Starting wkhtmltopdf:", program.value_or(exe_dir + (exe_dir.ends_with('/') ? "" : "/") + kConverterName),
                     "HTML Path:", rendered.page.path, "Dest Path:", pdf_path);
  // The search for the converter may come up empty; the log line above then shows the path built
  // from the program's own directory, so that the expected place can be read from the log.
  if (!program) {
    StdLog().Println("Aj_handle_report error running wkhtmltopdf", "no executable converter", "z3coasq0cx",
                     "ExeDir:", exe_dir);
    co_return resp.NotFound();
  }
  const ConverterRun run = co_await RunConverter(
      *program, ConverterArguments(rendered.page_style, rendered.page.path, pdf_path), folder, kConverterTimeLimit);
  if (!run.started) {
    StdLog().Println("Aj_handle_report error running wkhtmltopdf", run.start_error, "z3coasq0cx", "ExeDir:",
                     exe_dir);
    co_return resp.NotFound();
  }
  DebugLog().Println("Aj_handle_report wkhtmltopdf exited:", run.exit_error);
  // A time-out only adds a log line with its own tag; whether a PDF is served is decided by
  // run.exited below.
  if (run.timed_out) {
    StdLog().Println("Aj_handle_report wkhtmltopdf stopped:", run.exit_error, kConverterTimeLimitTag);
  }
  // A converter that was killed or crashed leaves a cut PDF: it writes as it goes.
  if (!run.exited) co_return resp.NotFound();
  // An exit error of a converter that did exit is logged and no more: the PDF is still served
  // unless it is absent or empty, which ServeFile answers with NotFound.
  DebugLog().Println("Aj_handle_report serving file:", pdf_path);
  co_await ServeFile(resp, pdf_path, "application/pdf", true);
}

}  // namespace

ReportFileName reportFileName(std::string_view token) {
  // The length is tested first, to narrow the forms let through to the parser. The name is then
  // built from the parsed value, so no character of the token text itself reaches a path, and the
  // hyphenated and plain spellings of one GUID give the same name.
  const auto guid = (token.size() == 36 || token.size() == 32) ? support::ParseGuid(token) : std::nullopt;
  if (!guid) return {{}, "invalid report file GUID"};
  std::string name = support::FormatGuid(*guid);
  std::erase(name, '-');
  return {"f" + name, std::nullopt};
}

asio::awaitable<RptTokens> Get_rpt_tokens(const bt::BtState& state, std::string session_token, std::string report_id) {
  DebugLog().Println("Getting report tokens");
  json::object params{{"sessionToken", session_token},
                      {"requestedDocumentID", bt::kDocReportTokens},
                      {"taskToken", report_id}};
  json::object list{{"T>", "jParameterList"}, {"params", std::move(params)}};
  bt::doc_request_no_queue request(state, *bt::Combine_oi(json::object{{"page_id", "xxxxxxx"}}, std::move(list)));
  const std::string peek = co_await request.Peek();
  // The peek has to be read before the reply, and the reply is not fetched when the peek differs;
  // the peek's text then becomes the error.
  if (peek != "{}") {
    DebugLog().Println("Get_rpt_tokens: peekStr has weird value:", peek);
    co_return RptTokens{{}, peek};
  }
  bt::RequestReply reply = co_await request.Reply();
  DebugLog().Println("Get_rpt_tokens: got reply", peek);
  co_return RptTokens{std::move(reply.Reply), std::nullopt};
}

asio::awaitable<CopyResult> copyToRptPaths(const bt::BtState& state, std::string meta_token, std::string data_token,
                                           std::string session_token, std::string page_id, std::string folder) {
  CopyResult result;
  // Both names are worked out before either download, so a bad data token does not cost a meta
  // file download first.
  const ReportFileName meta_name = reportFileName(meta_token);
  if (meta_name.error) co_return CopyResult{{}, meta_name.error};
  const ReportFileName data_name = reportFileName(data_token);
  if (data_name.error) co_return CopyResult{{}, data_name.error};
  result.paths.MetaPath = folder + "/" + meta_name.name;
  result.paths.DataPath = folder + "/" + data_name.name;
  // A failure leaves the paths filled in and perhaps a partial file on disk, so callers must look
  // at error before using paths. The partial file goes with the request's folder.
  if (auto error = co_await DownloadInto(state, result.paths.MetaPath, kMaxMetaFileBytes, session_token, meta_token,
                                         page_id, "woz24px8mm", "unable to make meta file", "pw1ls9c0jb",
                                         "unable to download meta file")) {
    result.error = std::move(error);
    co_return result;
  }
  if (auto error = co_await DownloadInto(state, result.paths.DataPath, kMaxDataFileBytes, session_token, data_token,
                                         page_id, "klsnop00vr", "unable to make csv file", "svpz9gtg14",
                                         "unable to download csv file")) {
    result.error = std::move(error);
  }
  co_return result;
}

asio::awaitable<void> Aj_handle_report(http::Request& req, http::Response& resp) {
  RequestFolder folder;
  // The folder is declared before this call and passed by reference, so its path is still known
  // here after a failure inside Report.
  co_await bt::CatchAll(Report(req, resp, folder), [&resp](std::string_view failure) {
    StdLog().Println("Error", failure, "bln7r9btz4");
    resp.NotFound();
  });
  if (!folder.path.empty()) {
    // Emptying the path before the wait leaves the destructor nothing to do, so the folder is not
    // removed a second time. The job has its own copy of the path and does not depend on this
    // coroutine's frame.
    RemoveFolder remove{std::exchange(folder.path, {})};
    co_await support::RunBlocking(std::move(remove));
  }
  DebugLog().Println("exit Aj_handle_report");
}

}  // namespace bx::report
