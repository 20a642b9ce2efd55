/*
 * Checks downloads at two levels: raw HTTP requests to the running server, compared by status,
 * framing and body, and direct calls of the token request, the chunk request and the chunk loop,
 * which are spawned on the server's runtime while the test thread blocks on the future. In both, a
 * fake business tier supplies the content and records what it was asked, so a test can compare the
 * bytes delivered with the requests made for them. The captured log is the third thing compared,
 * since a client sees the same plain 404 for different causes. The fake's record grows through a
 * whole test, so loops note its size first and look only at later entries.
 */
#include "files/download.hpp"

#include "transfer_fixture.hpp"

#include "bt/ezjson.hpp"
#include "bt/fields.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace bx::files::testing {
namespace {

// The chunk size the expected counts rest on: 2 * 204800 + 1000 = 410600 bytes take three chunks,
// the last one of 1000 bytes.
constexpr std::size_t kChunk = 204800;

class Download : public FileTransfer {
 protected:
  // Chunk requests from the from-th request on: "page_id FileToken ChunkNumber" each.
  std::vector<std::string> ChunkRequests(std::size_t from) const {
    // Built in the order the fake received the requests, so comparing the whole vector also checks
    // sequence and duplicates. The JSON accessors throw on a missing member or another kind, so a
    // ChunkNumber sent as a string fails the test instead of matching.
    std::vector<std::string> found;
    for (const auto& request : Received("FILE_Download_Chunk", from)) {
      const auto& envelope = request.envelope;
      found.push_back(std::string(envelope.at_pointer("/o/page_id").as_string()) + " " +
                      std::string(envelope.at_pointer("/o/i/params/FileToken").as_string()) + " " +
                      std::to_string(envelope.at_pointer("/o/i/params/ChunkNumber").as_int64()));
    }
    return found;
  }
  // The expected body of a download that delivered its first count chunks. Numbering starts at 1,
  // and a count of 0 gives an empty string, as a download that fails on its first chunk needs.
  std::string Chunks(std::int64_t count, const testkit::FileTransferOptions& options) const {
    std::string bytes;
    for (std::int64_t n = 1; n <= count; ++n) bytes += testkit::FileTransferBt::ChunkBytes(n, options);
    return bytes;
  }
};

TEST_F(Download, QueuedTokenFromTheUrlLowerCased) {
  testkit::FileTransferOptions options;
  options.download_size = 2 * kChunk + 1000;
  testkit::FileTransferBt files(fake_, options);
  // The page id, the word "Queued" and the token are in mixed case on purpose: the requests
  // checked below must carry them in lower case.
  RawAnswer answer = Exchange(port(), Get("/brindlex/dn/PG-1/Queued/TOK-ABC/Report.PDF"));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_TRUE(answer.chunked);
  EXPECT_TRUE(answer.complete);
  EXPECT_EQ(answer.body, Chunks(3, options));
  EXPECT_EQ(ChunkRequests(0), (std::vector<std::string>{"pg-1 tok-abc 1", "pg-1 tok-abc 2", "pg-1 tok-abc 3"}));
  // The token stands in the URL, so the business tier must not be asked for one.
  EXPECT_TRUE(Received("Queue_File_Download").empty());
  for (const auto& request : Received("FILE_Download_Chunk"))
    EXPECT_EQ(request.envelope.at_pointer("/o/i/params/sessionToken"), "sess-Q7");
  // Searched in lower case, the form in which the token travels after the URL is read; the
  // mixed-case form would not find a leak.
  EXPECT_FALSE(log_->Has("tok-abc"));
  EXPECT_FALSE(log_->Has("sess-Q7"));
  EXPECT_TRUE(log_->Has("getting chunk file token: *REDACTED* chunk num: 3")) << log_->all();
}

TEST_F(Download, TokenFromTheBusinessTier) {
  testkit::FileTransferOptions options;
  options.download_size = 10;
  testkit::FileTransferBt files(fake_, options);
  testkit::FakeAnswer token;
  token.body = OneCellReply("FileToken", "FT-Secret-Z");
  fake_.SetAnswer("Queue_File_Download", token);
  // The segments after "dn" become page id, PKName and RecordPK, all in lower case: "DocPK"
  // arrives as "docpk" and "Rec-42" as "rec-42".
  RawAnswer answer = Exchange(port(), Get("/brindlex/dn/page7/DocPK/Rec-42/a.txt"));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, Chunks(1, options));
  auto asked = Received("Queue_File_Download");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].envelope.at_pointer("/o/page_id"), "page7");
  EXPECT_EQ(asked[0].envelope.at_pointer("/o/i/params/RecordPK"), "rec-42");
  EXPECT_EQ(asked[0].envelope.at_pointer("/o/i/params/PKName"), "docpk");
  EXPECT_EQ(asked[0].envelope.at_pointer("/o/i/params/sessionToken"), "sess-Q7");
  // The business tier's token is used as it came.
  EXPECT_EQ(ChunkRequests(0), std::vector<std::string>{"page7 FT-Secret-Z 1"});
  EXPECT_TRUE(log_->Has("FileToken: *REDACTED*"));
  EXPECT_FALSE(log_->Has("FT-Secret-Z"));
}

// The content would fill three chunks, but the reported total is 0 or 1. Getting only chunk 1
// back, with a proper end, shows that the reported total decides when to stop and that 0 still
// fetches one chunk.
TEST_F(Download, TotalChunksZeroOrOneFetchesOneChunk) {
  for (std::int64_t total : {0, 1}) {
    SCOPED_TRACE(total);
    testkit::FileTransferOptions options;
    options.download_size = 3 * kChunk;
    options.total_chunks = total;
    testkit::FileTransferBt files(fake_, options);
    // The fake outlives each turn of the loop, so without this mark the second turn would also
    // count the first turn's request.
    std::size_t from = fake_.Received().size();
    RawAnswer answer = Exchange(port(), Get("/brindlex/dn/p/queued/t/f.bin"));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_TRUE(answer.complete);
    EXPECT_EQ(answer.body, Chunks(1, options));
    EXPECT_EQ(ChunkRequests(from), std::vector<std::string>{"p t 1"});
  }
}

// The 200 and two chunks are already on their way when chunk 3 fails, so the status can no longer
// change. The missing final chunk is the client's only sign that the file is cut short.
TEST_F(Download, ALaterChunkFailingCutsTheAnswer) {
  testkit::FileTransferOptions options;
  options.download_size = 3 * kChunk;
  options.fail_download_chunk = 3;
  testkit::FileTransferBt files(fake_, options);
  RawAnswer answer = Exchange(port(), Get("/brindlex/dn/p/queued/t/f.bin"));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_TRUE(answer.chunked);
  EXPECT_FALSE(answer.complete) << "the final chunk must not be sent";
  EXPECT_EQ(answer.body, Chunks(2, options));
  // The failing chunk counts as asked for; it just adds nothing to the body.
  EXPECT_EQ(files.DownloadRequests(), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_FALSE(log_->Has("fhgin10epy"));
}

// The client gets the same 404 and body whatever the cause, so each case is told apart by its log
// text. The log is kept across the cases, which works because each expected text is distinct.
TEST_F(Download, RefusedRequestsAre404) {
  struct Case {
    const char* name;
    std::string request;
    std::string logged;
  };
  // Split at slashes, "/dn/queued/f.bin" gives four parts, counting the empty one in front, which
  // is below the five required. The logged path also shows that the prefix is gone and the rest is
  // in lower case by then.
  const Case cases[] = {
      {"POST", Get("/brindlex/dn/p/queued/t/f.bin", "POST"), "Aj_handle_download r.Method != GET u6m0vgock3"},
      {"two parts", Get("/brindlex/dn/Queued/f.bin"), "Aj_handle_download len(parts) < 5 m3bewloisi /dn/queued/f.bin"},
      {"no dot", Get("/brindlex/dn/p/queued/t/README"),
       "Aj_handle_download missing file name or extension jhads45s readme"},
      {"first chunk fails", Get("/brindlex/dn/p/queued/t/f.bin"),
       "Aj_handle_download chunked download error {\"err\":\"Check http server log for error details\""},
      {"no file token", Get("/brindlex/dn/p/docpk/r/f.bin"), "Aj_handle_download getAttachmentToken obp1y7ludz"},
  };
  testkit::FileTransferOptions options;
  options.download_size = kChunk;
  // Set for all cases, but only the "first chunk fails" request gets as far as asking for a chunk.
  options.fail_download_chunk = 1;
  testkit::FileTransferBt files(fake_, options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawAnswer answer = Exchange(port(), c.request);
    EXPECT_EQ(answer.status, 404u);
    EXPECT_EQ(answer.body, "404 page not found\n");
    EXPECT_TRUE(log_->Has(c.logged)) << log_->all();
  }
  // These two lines come from the last two cases and are still in the log after the loop, because
  // it was not replaced between cases.
  EXPECT_TRUE(log_->Has("SourceId: sqkm9fjsoy Err: getAttachmentChunk"));
  EXPECT_TRUE(log_->Has("Can't find file token"));
}

// With three parts the count is met: the route's own "dn" is the page id.
TEST_F(Download, ThreePartsTakeDnAsThePageId) {
  testkit::FileTransferOptions options;
  options.download_size = 5;
  testkit::FileTransferBt files(fake_, options);
  // "/dn/queued/tk/f.txt" splits into five parts with the empty one in front, so it passes the
  // length test that "/dn/queued/f.bin" fails.
  RawAnswer answer = Exchange(port(), Get("/brindlex/dn/queued/tk/f.txt"));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(ChunkRequests(0), std::vector<std::string>{"dn tk 1"});
}

// The error object's text that a failed form check hands back, as it stands in a log line.
constexpr const char* kPeekError =
    R"(\{"err":"Check http server log for error details","err_id":"[a-z][a-z0-9]{5}","err_obj":"\{\}"\})";

// regex_match must cover the whole line, so extra text before or after the pattern fails. Patterns
// are needed because the err_id differs from run to run.
bool HasLineMatching(const LogLines& log, const std::string& pattern) {
  const std::regex line(pattern);
  const std::vector<std::string> lines = log.lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, line); });
}

// Compares whole lines, unlike LogLines::Has, which accepts a piece anywhere in the log.
bool HasLine(const LogLines& log, const std::string& expected) {
  const std::vector<std::string> lines = log.lines();
  return std::find(lines.begin(), lines.end(), expected) != lines.end();
}

// Escapes the characters a regular expression treats specially, so literal text can be part of a
// pattern: "{}" becomes "\{\}". In the replacement, "$&" stands for the matched character.
std::string Regex(std::string_view text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(text), special, R"(\$&)");
}

// The error text of documentError's string lookup in the document.
std::string DocumentErrorLookup(std::string_view document) {
  // Takes the wording from the lookup itself, so the expected line follows any change to it. The
  // document must make the lookup fail, since the error is dereferenced unchecked.
  return *bt::ezjson::KnownString(boost::json::parse(document).as_object(), "documentError").error;
}

// Each way a chunk request can end, and the line it writes.
TEST_F(Download, EachChunkRequestOutcomeLogsItsOwnLine) {
  // One row whose cells follow the column order: a TotalChunks of 1, then the bytes "hi" in
  // base64. The total of 1 is what makes the successful cases report the last chunk.
  const std::string chunk_document =
      R"({"Columns":[{"columnName":"TotalChunks"},{"columnName":"Data"}],"Rows":[[1,{"T>":"Byte[]","=":"aGk="}]])";
  struct Case {
    const char* name;
    std::string page_id;
    std::string answer;
    bool ok;
    std::string line;  // a regular expression for the whole line; empty: no "Attachment chunk error" line
  };
  // The empty page id makes the envelope fail before anything is sent, so that case has no answer.
  // The two documentError cases differ by kind: the number 5 is an error, while a string leaves
  // the chunk usable.
  const Case cases[] = {
      {"envelope refused", "", "", false, "Attachment chunk error " + std::string(kPeekError) + " iikmtg2ntm"},
      {"answer not JSON", "p", "<html>busy</html>", false, ""},
      {"no document", "p", R"({"o":{"page_id":"p"}})", false,
       Regex("Attachment chunk error " + *bt::IntFieldFromDoc(0, "TotalChunks", {}).error + " {} ue4iymkm31")},
      {"documentError not a string", "p", R"({"o":{"i":{"documentError":5}}})", false,
       Regex("Attachment chunk error " + DocumentErrorLookup(R"({"documentError":5})") +
             R"(  {"documentError":5} ms3vwpdcx3)")},
      {"documentError a string", "p", R"({"o":{"i":)" + chunk_document + R"(,"documentError":"late"}}})", true, ""},
      {"document", "p", R"({"o":{"i":)" + chunk_document + "}}}", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeAnswer answer;
    answer.body = c.answer;
    fake_.SetAnswer("FILE_Download_Chunk", answer);
    const std::size_t from = fake_.Received().size();
    // Starts a new capture, so a line from an earlier case can neither satisfy nor spoil this one.
    // The reference below must be taken after this, as emplace destroys the old object.
    log_.emplace();
    const LogLines& log = *log_;
    // get() blocks until the coroutine has finished on the runtime's threads, and rethrows an
    // exception that left it.
    AttachmentChunk chunk =
        asio::co_spawn(http::Runtime(), getAttachmentChunk(*state_, "s", "t", c.page_id, 1), asio::use_future).get();
    EXPECT_EQ(chunk.ok, c.ok);
    // Set on failures too, so a loop that tests only this flag still ends.
    EXPECT_TRUE(chunk.last);
    EXPECT_EQ(chunk.bytes, c.ok ? "hi" : "");
    EXPECT_EQ(Received("FILE_Download_Chunk", from).size(), c.page_id.empty() ? 0u : 1u);
    if (c.line.empty()) {
      EXPECT_FALSE(log.Has("Attachment chunk error")) << log.all();
    } else {
      EXPECT_TRUE(HasLineMatching(log, c.line)) << c.line << "\n" << log.all();
    }
  }
}

// Each way a file token request can end, and the line it writes.
TEST_F(Download, EachTokenRequestOutcomeLogsItsOwnLine) {
  struct Case {
    const char* name;
    std::string page_id;
    std::string answer;
    bool ok;
    std::string line;  // as for chunks; empty: neither "g7228u2cl6" nor "xvi981szcb"
  };
  const std::string token = OneCellReply("FileToken", "ft-1");
  std::string with_error = token;
  // The first "T>" opens the object under "i", so the new member lands beside Columns and Rows:
  // {"o":{"i":{"documentError":5,"T>":"jDocument",... A different member order in OneCellReply
  // would move it.
  with_error.insert(with_error.find(R"("T>")"), R"("documentError":5,)");
  // The same bad documentError that fails a chunk request is expected to pass here, with the token
  // still read.
  const Case cases[] = {
      {"envelope refused", "", "", false, "Undexpected doc request error " + std::string(kPeekError) + " g7228u2cl6"},
      {"answer not JSON", "p", "<html>busy</html>", false, ""},
      {"no document", "p", R"({"o":{"page_id":"p"}})", false,
       Regex("Can't find file token " + *bt::StrFieldFromDoc(0, "FileToken", {}).error + " xvi981szcb {}")},
      // The token's reader has no test of documentError.
      {"documentError not a string", "p", with_error, true, ""},
      {"document", "p", token, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeAnswer answer;
    answer.body = c.answer;
    fake_.SetAnswer("Queue_File_Download", answer);
    const std::size_t from = fake_.Received().size();
    log_.emplace();
    const LogLines& log = *log_;
    AttachmentToken got =
        asio::co_spawn(http::Runtime(), getAttachmentToken(*state_, "s", "docpk", "r", c.page_id), asio::use_future).get();
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.token, c.ok ? "ft-1" : "");
    EXPECT_EQ(Received("Queue_File_Download", from).size(), c.page_id.empty() ? 0u : 1u);
    if (c.line.empty()) {
      EXPECT_FALSE(log.Has("g7228u2cl6") || log.Has("xvi981szcb")) << log.all();
    } else {
      EXPECT_TRUE(HasLineMatching(log, c.line)) << c.line << "\n" << log.all();
    }
    // The masked line must appear exactly when a token was obtained, so its absence is checked on
    // the failing cases as well.
    EXPECT_EQ(HasLine(log, "FileToken: *REDACTED*"), c.ok);
  }
}

// The chunk loop against its own sink, without the HTTP answer. With a wait, each write waits first, as a
// socket does on a browser that reads slowly, and the failing write fails after waiting.
class CollectingSink final : public ByteSink {
 public:
  // Writes are numbered from 1, so the default 0 matches none and the sink never fails.
  explicit CollectingSink(int fail_on_write = 0, std::chrono::milliseconds wait = {},
                          boost::system::errc::errc_t failure = boost::system::errc::no_space_on_device)
      : fail_on_write_(fail_on_write), wait_(wait), failure_(failure) {}
  asio::awaitable<boost::system::error_code> Write(std::string_view bytes) override {
    // Counted before the wait, so a failing write is included in the count too.
    const int write = ++writes;
    if (wait_.count() > 0) {
      // Waiting on a timer suspends only this coroutine and leaves the thread free, so the request
      // for the next chunk can proceed meanwhile.
      asio::steady_timer timer(co_await asio::this_coro::executor, wait_);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Returns before the bytes are added, so collected holds only chunks whose write succeeded.
    if (write == fail_on_write_) co_return make_error_code(failure_);
    collected += bytes;
    co_return boost::system::error_code{};
  }
  int writes = 0;
  std::string collected;

 private:
  int fail_on_write_;
  std::chrono::milliseconds wait_;
  boost::system::errc::errc_t failure_;
};

TEST_F(Download, ChunkLoopResults) {
  struct Case {
    const char* name;
    std::int64_t fail_chunk;
    int fail_write;
    DownloadResult::Kind kind;
    std::int64_t chunks_kept;
    std::vector<std::int64_t> asked;
  };
  // A 0 in either failure column means no failure there. With a sink that does not wait, the
  // failing write of chunk 2 ends before chunk 3 is asked for, so the list stops at 2; the waiting
  // sink in the next test reaches 3.
  const Case cases[] = {
      {"complete", 0, 0, DownloadResult::Kind::complete, 3, {1, 2, 3}},
      {"first chunk fails", 1, 0, DownloadResult::Kind::first_chunk_failed, 0, {1}},
      {"later chunk fails", 2, 0, DownloadResult::Kind::later_chunk_failed, 1, {1, 2}},
      {"the sink fails", 0, 2, DownloadResult::Kind::sink_failed, 1, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FileTransferOptions options;
    // 3 * 204800 - 7 = 614393 bytes, so the third chunk is 7 bytes short of full and the loop must
    // handle a partial last chunk.
    options.download_size = 3 * kChunk - 7;
    options.fail_download_chunk = c.fail_chunk;
    testkit::FileTransferBt files(fake_, options);
    CollectingSink sink(c.fail_write);
    DownloadResult result =
        asio::co_spawn(http::Runtime(), chunked_download(*state_, sink, "s", "t", "p"), asio::use_future).get();
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(sink.collected, Chunks(c.chunks_kept, options));
    EXPECT_EQ(files.DownloadRequests(), c.asked);
    // Nothing has been written yet at this point, so the caller can still refuse the request, and
    // it needs the error text for its log line.
    if (c.kind == DownloadResult::Kind::first_chunk_failed) {
      EXPECT_NE(result.error.find("\"err_obj\":\"{}\""), std::string::npos) << result.error;
    }
  }
}

// Chunk N+1 is asked for while chunk N is written: a failure in either half still ends the download with the
// chunks before it written whole and nothing after it, and no chunk is asked for beyond the one under way.
TEST_F(Download, AFailureWhileTheNextChunkIsFetchedEndsTheDownloadThere) {
  struct Case {
    const char* name;
    std::int64_t fail_chunk;
    int fail_write;
    DownloadResult::Kind kind;
    std::int64_t chunks_kept;
    std::vector<std::int64_t> asked;
  };
  const Case cases[] = {
      {"complete", 0, 0, DownloadResult::Kind::complete, 5, {1, 2, 3, 4, 5}},
      {"chunk 3 fails while chunk 2 is written", 3, 0, DownloadResult::Kind::later_chunk_failed, 2, {1, 2, 3}},
      {"chunk 2 fails while chunk 1 is written", 2, 0, DownloadResult::Kind::later_chunk_failed, 1, {1, 2}},
      // The request for chunk 3 was under way when the write of chunk 2 failed: it ends, and its chunk is
      // dropped.
      {"the write of chunk 2 fails after waiting", 0, 2, DownloadResult::Kind::sink_failed, 1, {1, 2, 3}},
      {"the write of the last chunk fails", 0, 5, DownloadResult::Kind::sink_failed, 4, {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FileTransferOptions options;
    options.download_size = 5 * kChunk - 7;
    options.fail_download_chunk = c.fail_chunk;
    // Made anew for each case, so its list of asked chunks starts empty.
    testkit::FileTransferBt files(fake_, options);
    const std::size_t from = fake_.Received().size();
    // The 50 ms wait gives the request for the next chunk time to reach the fake before the write
    // ends; without it the expected lists would depend on timing.
    CollectingSink sink(c.fail_write, std::chrono::milliseconds(50), boost::system::errc::broken_pipe);
    DownloadResult result =
        asio::co_spawn(http::Runtime(), chunked_download(*state_, sink, "s", "t", "p"), asio::use_future).get();
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(sink.collected, Chunks(c.chunks_kept, options));
    EXPECT_EQ(files.DownloadRequests(), c.asked);
    // One request at a time: all of them on one connection.
    for (const auto& request : Received("FILE_Download_Chunk", from))
      EXPECT_EQ(request.connection, Received("FILE_Download_Chunk", from).front().connection);
  }
}

}  // namespace
}  // namespace bx::files::testing
