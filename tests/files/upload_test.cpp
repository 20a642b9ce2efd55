/*
 * Sends whole multipart uploads to a running server, with a fake business tier behind it, and
 * checks the HTTP answer, the chunks that arrived, the stored file name and the log. The Upload
 * fixture sets the list of allowed types, and each upload test puts a FileTransferBt in place to
 * take the chunks. The fake keeps its requests from one table case to the next, so tests note the
 * count beforehand and look only at what came after. Some tests skip the HTTP side and call the
 * file type, name and size functions directly.
 */
#include "files/upload.hpp"

#include "transfer_fixture.hpp"

#include "bt/ezjson.hpp"
#include "bt/fields.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace bx::files::testing {
namespace {

namespace json = boost::json;

// The bytes must differ from chunk to chunk, or the hash couldn't show chunks stored twice or in
// the wrong order. at * 7 alone repeats every 256 bytes, and 204800 is 800 * 256, so all full
// chunks would be alike. at / 251 shifts the pattern: byte 0 is 0, while byte 204800 is 815 & 0xff
// = 47.
std::string FileBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t at = 0; at < size; ++at) bytes[at] = static_cast<char>((at * 7 + at / 251) & 0xff);
  return bytes;
}

// size_json goes in as JSON text, quotes included: "\"100\"" makes the size a string, and a bare
// "100" makes it a number, which the upload refuses.
Part FileDataPart(std::string_view size_json) {
  return {R"(form-data; name="file_data")", FileTransfer::FileData(size_json)};
}

// The name is put between the quotes as it stands, without escaping, so backslashes and control
// characters reach the server's header parser unchanged.
Part FilePart(std::string_view file_name, std::string content) {
  return {R"(form-data; name="file"; filename=")" + std::string(file_name) + "\"", std::move(content)};
}

// Writes each chunk as number/total:bytes and a space, in the order the store lists them. The last
// entry has its space too, so expected texts end in one, and no chunks give "".
std::string ChunkList(const std::vector<testkit::UploadedChunk>& chunks) {
  std::string text;
  for (const auto& chunk : chunks)
    text += std::to_string(chunk.number) + "/" + std::to_string(chunk.total) + ":" + std::to_string(chunk.bytes) + " ";
  return text;
}

// Adds to FileTransfer the allowed types and two readers of results, one for error objects and one
// for the stored name.
class Upload : public FileTransfer {
 protected:
  // The list mixes spaces, leading dots and letter case on purpose: the tests upload .pdf, .docx,
  // .txt and .PDF files against it, so the comparison has to ignore all three.
  void SetUp() override {
    FileTransfer::SetUp();
    testkit::FakeAnswer allowed;
    allowed.body = OneCellReply("AllowedTypes", " .pdf ; .Docx;txt ");
    fake_.SetAnswer("AllowedFileTypes", allowed);
  }

  // The error object's source tag, or "" when the answer is none.
  std::string ErrorTag(const RawAnswer& answer) const {
    // Parsing with an error code turns an empty or non-JSON body into "" instead of an exception.
    // The answer carries only an err_id, and the tag is found through the log line with that id,
    // so the log must not be replaced between the exchange and this call.
    boost::system::error_code ec;
    json::value value = json::parse(answer.body, ec);
    if (ec || !value.is_object() || !value.as_object().contains("err_id")) return "";
    return log_->TagOf(value.as_object().at("err_id").as_string());
  }

  // Expects exactly one store request since from. Any other count comes back as text, so that the
  // caller's comparison fails with a readable message instead of an exception.
  std::string StoredFileName(std::size_t from) const {
    auto stores = Received("File_Database_Store", from);
    if (stores.size() != 1) return "(" + std::to_string(stores.size()) + " store requests)";
    const json::value& row = stores[0].envelope.at_pointer("/o/i/params/Document/Rows/0");
    return std::string(row.as_array().at(3).as_string());
  }
};

TEST_F(Upload, FilesGoOutInNumberedChunks) {
  struct Case {
    const char* name;
    std::string size;
    std::size_t bytes;
    std::string file_name;
    std::string chunks;
    std::string stored_name;
  };
  // 409600 bytes are exactly two chunks and must not lead to an empty third, while 204801 bytes
  // leave a second chunk of one byte. An empty file sends no chunk but is still entered in the
  // database. Of a full path only the last name is stored, with its letter case kept.
  const Case cases[] = {
      {"two full chunks", "\"409600\"", 409600, "report.pdf", "1/2:204800 2/2:204800 ", "report.pdf"},
      {"a second chunk of one byte", "\"204801\"", 204801, "notes.docx", "1/2:204800 2/2:1 ", "notes.docx"},
      {"an empty file", "\"0\"", 0, "empty.txt", "", "empty.txt"},
      {"a Windows full path", "\"10\"", 10, R"(C:\Users\me\report.final.PDF)", "1/1:10 ", "report.final.PDF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FileTransferBt store(fake_, {});
    // Requests of earlier cases are still in the fake's list, and this index leaves them out of
    // the checks below.
    const std::size_t from = fake_.Received().size();
    const std::string content = FileBytes(c.bytes);
    RawAnswer answer =
        Exchange(port(), UploadRequest(MultipartBody({FileDataPart(c.size), FilePart(c.file_name, content)})));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(ChunkList(store.Uploaded()), c.chunks);
    // The hash covers the bytes as stored, which the chunk list with its numbers and lengths can't
    // vouch for.
    EXPECT_EQ(store.UploadSha256(), testkit::Sha256Hex(content));
    EXPECT_EQ(StoredFileName(from), c.stored_name);
    EXPECT_FALSE(log_->Has("Error:")) << log_->all();

    // Every request carries the browser's "o", the session token and the file token.
    for (const auto& request : Received("", from)) {
      EXPECT_EQ(request.envelope.at_pointer("/o/page_id"), "pg-up");
      EXPECT_EQ(request.envelope.at_pointer("/o/extra"), 7);
      EXPECT_EQ(request.envelope.at_pointer("/o/i/params/sessionToken"), "sess-Q7");
    }
    auto allowed = Received("AllowedFileTypes", from);
    // Has to stop the test on failure, since the next check reads allowed[0].
    ASSERT_EQ(allowed.size(), 1u);
    EXPECT_EQ(allowed[0].envelope.at_pointer("/o/i/params/RecordPK"), "up-9");
    for (const auto& chunk : Received("FILE_Upload_Chunk", from))
      EXPECT_EQ(chunk.envelope.at_pointer("/o/i/params/Document/Rows/0/3"), "ftok-secret-1");
    // No token reaches a log line.
    EXPECT_FALSE(log_->Has("sess-Q7"));
    EXPECT_FALSE(log_->Has("ftok-secret-1")) << log_->all().substr(0, 3000);
    // An empty file has no chunk to announce.
    EXPECT_TRUE(log_->Has("Sending CHUNK:") || c.bytes == 0);
  }
}

// File bytes that begin a delimiter line without ending it are the file's: all of them are stored.
TEST_F(Upload, BytesThatLookLikeTheBoundaryStayInTheFile) {
  testkit::FileTransferBt store(fake_, {});
  // A delimiter line goes on after the boundary with a line break or "--". The "Z" here makes the
  // match fail at its last step, when the parser has already held back the bytes before it.
  std::string content = "abc\r\n--" + kBoundary + "Z";
  // Filled up to 1024 bytes in all to agree with the declared size, as a difference would fail the
  // upload by itself.
  content += FileBytes(1024 - content.size());
  RawAnswer answer = Exchange(port(), UploadRequest(MultipartBody({FileDataPart("\"1024\""), FilePart("a.pdf", content)})));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(ChunkList(store.Uploaded()), "1/1:1024 ");
  EXPECT_EQ(store.UploadSha256(), testkit::Sha256Hex(content));
}

TEST_F(Upload, FailuresBeforeTheChunksAreErrorObjects) {
  struct Case {
    const char* name;
    std::string request;
    std::string tag;
    std::string logged;  // a further piece of the log, where it matters
  };
  const std::string file = FileBytes(100);
  // Each request passes the checks ahead of the one it is meant to fail. Where two cases share a
  // tag, as the size errors share iuw6nodsim and the extension errors eryujhgf, the logged text
  // tells them apart. 439804650905601 is 2147483647 * 204800 + 1, which needs one chunk more than
  // a signed 32-bit count can hold. Cases without a fourth value leave logged empty, and it isn't
  // checked.
  const Case cases[] = {
      {"GET", UploadRequest(MultipartBody({FileDataPart("\"100\""), FilePart("a.pdf", file)}), "GET"), "nd9x5kfhhp"},
      {"not multipart", UploadRequest("{}", "POST", "application/json"), "ivgtak50x6"},
      {"parts reversed", UploadRequest(MultipartBody({FilePart("a.pdf", file), FileDataPart("\"100\"")})),
       "ej0q1mz7sx"},
      {"no parts", UploadRequest(MultipartBody({})), "ej0q1mz7sx"},
      {"envelope above 1 MiB",
       UploadRequest(MultipartBody({{R"(form-data; name="file_data")", std::string(http::kMaxWholePartBytes + 1, ' ')},
                                    FilePart("a.pdf", file)})),
       "s59lw5xvfc"},
      {"envelope no JSON", UploadRequest(MultipartBody({{R"(form-data; name="file_data")", "{oops"}})), "bfnaxxp2zl"},
      {"envelope without i", UploadRequest(MultipartBody({{R"(form-data; name="file_data")", R"({"o":{}})"}})),
       "e4e89gnt2s"},
      {"size as a number", UploadRequest(MultipartBody({FileDataPart("100"), FilePart("a.pdf", file)})),
       "iuw6nodsim", "SourceId: tap3v5nm9q Err: file_data.size is required"},
      {"size negative", UploadRequest(MultipartBody({FileDataPart("\"-1\""), FilePart("a.pdf", file)})),
       "iuw6nodsim", "SourceId: iv4m5ijtvj Err: file_data.size must be a positive integer"},
      {"no file part", UploadRequest(MultipartBody({FileDataPart("\"100\"")})), "gvzjnjfjhk"},
      {"missing file name", UploadRequest(MultipartBody({FileDataPart("\"100\""), {R"(form-data; name="file")", file}})),
       "nxj2ik0h1d"},
      {"NUL in the file name",
       UploadRequest(MultipartBody({FileDataPart("\"100\""), FilePart(std::string("evil.exe\0.pdf", 14), file)})),
       "nxj2ik0h1d"},
      {"tab in the file name", UploadRequest(MultipartBody({FileDataPart("\"100\""), FilePart("a\tb.pdf", file)})),
       "nxj2ik0h1d"},
      {"unit separator in the file name",
       UploadRequest(MultipartBody({FileDataPart("\"100\""), FilePart("a\x1f.pdf", file)})), "nxj2ik0h1d"},
      {"DEL in the file name", UploadRequest(MultipartBody({FileDataPart("\"100\""), FilePart("a\x7f.pdf", file)})),
       "nxj2ik0h1d"},
      {"chunk count above 32 bits",
       UploadRequest(MultipartBody({FileDataPart("\"439804650905601\""), FilePart("a.pdf", file)})), "iuw6nodsim",
       "SourceId: iv4m5ijtvj Err: file_data.size is too large"},
      {"no dot in the name", UploadRequest(MultipartBody({FileDataPart("\"100\""), FilePart("README", file)})),
       "eryujhgf", "File upload extension error extension is required README ue4iymkm31"},
      {"type not listed", UploadRequest(MultipartBody({FileDataPart("\"100\""), FilePart("x.exe", file)})), "eryujhgf",
       "Err: File type not allowed File type not allowed x.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FileTransferBt store(fake_, {});
    std::size_t before = fake_.Received().size();
    RawAnswer answer = Exchange(port(), c.request);
    // Errors found before the file's bytes are passed on come with status 200 and a JSON error
    // object. Later ones come with status 500 and plain text, as the tests below show.
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(ErrorTag(answer), c.tag) << answer.body;
    if (!c.logged.empty()) {
      EXPECT_TRUE(log_->Has(c.logged)) << log_->all();
    }
    // Nothing is stored: at most the question about allowed types went out.
    for (std::size_t at = before; at < fake_.Received().size(); ++at)
      EXPECT_EQ(fake_.Received()[at].document_id, "AllowedFileTypes");
  }
}

// The declared size numbers the chunks, so the bytes are held against it: a longer file stops before a chunk
// the business tier cannot place, a shorter one after its last chunk, and neither is reported as stored.
TEST_F(Upload, AFileThatDiffersFromItsDeclaredSizeFails) {
  struct Case {
    const char* name;
    std::string size;
    std::size_t bytes;
    std::string chunks;
  };
  // A declared 10 bytes allow one chunk of 10, so a first read of 204800 is already too long and
  // nothing is sent. With 204800 declared, chunk 1 is right and goes out, and the extra byte would
  // be chunk 2 of 1. 10000000 bytes make 49 chunks, of which the file fills two. In the 300000
  // case the last chunk is sent with 250000 - 204800 = 45200 bytes before the shortfall counts.
  const Case cases[] = {
      {"far longer", "\"10\"", 409600, ""},
      {"one byte longer than a whole chunk", "\"204800\"", 204801, "1/1:204800 "},
      {"bytes where none were declared", "\"0\"", 1, ""},
      {"far shorter", "\"10000000\"", 409600, "1/49:204800 2/49:204800 "},
      {"shorter inside the last chunk", "\"300000\"", 250000, "1/2:204800 2/2:45200 "},
      {"empty where bytes were declared", "\"5\"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FileTransferBt store(fake_, {});
    // Starts an empty log, or the "Error:" line of the case before would satisfy the check below.
    log_.emplace();
    RawAnswer answer =
        Exchange(port(), UploadRequest(MultipartBody({FileDataPart(c.size), FilePart("a.pdf", FileBytes(c.bytes))})));
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.body, "Upload Chunk Error\n");
    EXPECT_EQ(ChunkList(store.Uploaded()), c.chunks);
    EXPECT_TRUE(log_->Has("Error:")) << log_->all();
  }
}

TEST_F(Upload, AChunkTheBusinessTierRefusesFailsTheUpload) {
  testkit::FileTransferOptions options;
  // The store lists the refused chunk as well, so the expected text ends with 2/3. What shows that
  // the upload stopped is the absence of 3/3.
  options.fail_upload_chunk = 2;
  testkit::FileTransferBt store(fake_, options);
  RawAnswer answer = Exchange(
      port(), UploadRequest(MultipartBody({FileDataPart("\"614400\""), FilePart("big.pdf", FileBytes(614400))})));
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, "Upload Chunk Error\n");
  EXPECT_EQ(ChunkList(store.Uploaded()), "1/3:204800 2/3:204800 ");
  EXPECT_TRUE(log_->Has("chunk rejected"));
}

TEST_F(Upload, AChunkWhoseRequestFailsFailsTheUpload) {
  fake_.SetResponder([](const testkit::ReceivedRequest& request) -> std::optional<testkit::FakeAnswer> {
    // Only chunk requests fail. The question about allowed types must still get its usual answer,
    // or the upload would end before its first chunk.
    if (request.document_id != "FILE_Upload_Chunk") return std::nullopt;
    testkit::FakeAnswer answer;
    answer.status = 502;
    answer.body = "<html>bad gateway</html>";
    return answer;
  });
  RawAnswer answer =
      Exchange(port(), UploadRequest(MultipartBody({FileDataPart("\"409600\""), FilePart("a.pdf", FileBytes(409600))})));
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, "Upload Chunk Error\n");
  EXPECT_EQ(Received("FILE_Upload_Chunk").size(), 1u) << "no chunk after the failed one";
}

TEST_F(Upload, AFileThatStopsShortFailsAfterItsWholeChunks) {
  // The file part is written by hand because MultipartBody is told to leave off the closing
  // boundary.
  testkit::FileTransferBt store(fake_, {});
  // The file part never meets its closing boundary: the body ends inside it.
  std::string body = MultipartBody({FileDataPart("\"409600\"")}, false) + "--" + kBoundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"cut.pdf\"\r\n\r\n" +
                     FileBytes(300000);
  RawAnswer answer = Exchange(port(), UploadRequest(body));
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, "Upload Chunk Error\n");
  // 300000 bytes are one whole chunk and 95200 more. The rest is never sent: it would pass for a
  // last chunk only if the part had ended properly.
  EXPECT_EQ(ChunkList(store.Uploaded()), "1/2:204800 ");
  EXPECT_TRUE(log_->Has("Error: multipart body ended before its closing boundary")) << log_->all();
}

TEST_F(Upload, AFailedStoreRequestDoesNotStopTheChunks) {
  testkit::FileTransferBt store(fake_, {});
  testkit::FakeAnswer refused;
  // documentError is an object here, and that is what makes the reply count as failed. A string in
  // its place writes no line, as a later table shows.
  refused.body = R"({"o":{"i":{"T>":"jDocument","documentError":{"code":7}}}})";
  fake_.SetAnswer("File_Database_Store", refused);
  RawAnswer answer =
      Exchange(port(), UploadRequest(MultipartBody({FileDataPart("\"5\""), FilePart("a.txt", "hello")})));
  // The store request's outcome is only logged, and the browser's answer depends on the chunks
  // alone.
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(ChunkList(store.Uploaded()), "1/1:5 ");
  EXPECT_TRUE(log_->Has("Upload DB Error")) << log_->all();
  EXPECT_TRUE(log_->Has("zuyrewq"));
}

// Compares whole lines, where log_->Has accepts a piece of one, so text added before or after the
// expected line fails the test.
bool HasLine(const LogLines& log, const std::string& expected) {
  const std::vector<std::string> lines = log.lines();
  return std::find(lines.begin(), lines.end(), expected) != lines.end();
}

// Asks the JSON helper for its own message, so that the expected lines don't repeat its wording.
// The document must be one whose documentError is missing or not a string, since otherwise there
// is no error to dereference.
std::string DocumentErrorLookup(std::string_view document) {
  return *bt::ezjson::KnownString(json::parse(document).as_object(), "documentError").error;
}

// Each way the question about allowed types can end, and the line it writes.
TEST_F(Upload, EachFileTypeRequestOutcomeLogsItsOwnLine) {
  std::string listed_with_error = OneCellReply("AllowedTypes", "pdf");
  // The new member goes in just ahead of the first "T>" key, and the comma at its end keeps the
  // JSON valid. If the reply had no such key, insert would throw on the position npos.
  listed_with_error.insert(listed_with_error.find(R"("T>")"), R"("documentError":"ignored",)");
  struct Case {
    const char* name;
    json::object o;
    std::string answer;
    bool allowed;
    std::string line;  // empty: none of "shfhjtds", "fgtegjj", "aghjdafkds"
  };
  // Only the empty o is refused before a request is made; the other cases get as far as an answer.
  // Replies that can't be read as a list of types leave the file not allowed. The expected lines
  // take the variable part of their text from the same lookups the code uses.
  const Case cases[] = {
      {"envelope refused", json::object{}, "", false, ""},
      {"answer not JSON", json::object{{"page_id", "pg"}}, "<html>busy</html>", false, ""},
      {"no document", json::object{{"page_id", "pg"}}, R"({"o":{"page_id":"pg"}})", false,
       "Unable to find column " + *bt::StrFieldFromDoc(0, "AllowedTypes", {}).error + " AllowedTypes aghjdafkds"},
      {"documentError not a string", json::object{{"page_id", "pg"}}, R"({"o":{"i":{"documentError":[1]}}})", false,
       DocumentErrorLookup(R"({"documentError":[1]})") + R"(  {"documentError":[1]} fgtegjj)"},
      // A string documentError is no test of this reader's: the listed types still count.
      {"documentError a string", json::object{{"page_id", "pg"}}, listed_with_error, true, ""},
      {"document", json::object{{"page_id", "pg"}}, OneCellReply("AllowedTypes", "pdf"), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeAnswer answer;
    answer.body = c.answer;
    fake_.SetAnswer("AllowedFileTypes", answer);
    const std::size_t from = fake_.Received().size();
    log_.emplace();
    // get() blocks until the coroutine has finished, so its log lines are there to be checked.
    // Keeping the spawn and get() in one expression also keeps alive any temporaries made for the
    // arguments while the coroutine runs.
    const bool allowed =
        asio::co_spawn(http::Runtime(), IsAllowedFileType(*state_, "s", "up-1", c.o, "a.pdf"), asio::use_future).get();
    EXPECT_EQ(allowed, c.allowed);
    // An o without page_id can't be made into an envelope, so no request may reach the fake.
    const bool posted = c.o.contains("page_id");
    EXPECT_EQ(Received("AllowedFileTypes", from).size(), posted ? 1u : 0u);
    if (!posted) {
      // A pattern, because err_id differs from run to run: a lower-case letter and five more
      // letters or digits. err_obj holds the refused o, here {}, as a string.
      const std::regex line(
          R"(Error reading file types \{"err":"Check http server log for error details","err_id":"[a-z][a-z0-9]{5}",)"
          R"("err_obj":"\{\}"\} shfhjtds)");
      const std::vector<std::string> lines = log_->lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, line); }))
          << log_->all();
    } else if (c.line.empty()) {
      EXPECT_FALSE(log_->Has("shfhjtds") || log_->Has("fgtegjj") || log_->Has("aghjdafkds")) << log_->all();
    } else {
      EXPECT_TRUE(HasLine(*log_, c.line)) << c.line << "\n" << log_->all();
    }
  }
}

// Each way the store request can end: a line at most, and the chunks follow in every case.
TEST_F(Upload, EachStoreRequestOutcomeLogsItsOwnLineAndTheChunksFollow) {
  const std::string refused = R"({"o":{"i":{"T>":"jDocument","documentError":{"code":7}}}})";
  struct Case {
    const char* name;
    std::string answer;
    std::string line;  // empty: neither "Upload DB reply has ERROR" nor "Upload DB Error"
  };
  // Of these replies two write a line: one that isn't JSON and one whose documentError isn't a
  // string. A reply without a document passes silently here, whereas the question about allowed
  // types logs a missing column for it.
  const Case cases[] = {
      {"answer not JSON", "<html>busy</html>", "Upload DB reply has ERROR"},
      {"no document", R"({"o":"none"})", ""},
      {"documentError not a string", refused,
       "Upload DB Error " + DocumentErrorLookup(R"({"documentError":{"code":7}})") +
           R"(  {"T>":"jDocument","documentError":{"code":7}} zuyrewq)"},
      {"documentError a string", R"({"o":{"i":{"documentError":"stored twice"}}})", ""},
      {"document", testkit::kEmptyReply, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FileTransferBt store(fake_, {});
    testkit::FakeAnswer answer;
    answer.body = c.answer;
    fake_.SetAnswer("File_Database_Store", answer);
    // A fresh log per case, as the empty-line cases check that "Upload DB" doesn't occur at all.
    log_.emplace();
    RawAnswer got = Exchange(port(), UploadRequest(MultipartBody({FileDataPart("\"5\""), FilePart("a.txt", "hello")})));
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, "");
    EXPECT_EQ(ChunkList(store.Uploaded()), "1/1:5 ");
    if (c.line.empty()) {
      EXPECT_FALSE(log_->Has("Upload DB")) << log_->all();
    } else {
      EXPECT_TRUE(HasLine(*log_, c.line)) << c.line << "\n" << log_->all();
    }
  }
}

// Each chunk's answer comes late, so the next chunk has been read from the browser by the time a chunk fails:
// what follows the failure is neither sent to the business tier nor looked at, and the chunks that go out go
// one at a time, in order.
TEST_F(Upload, AChunkFailingWhileTheNextIsReadEndsTheUploadThere) {
  // refused and broken are chunk numbers, and since chunks count from 1, 0 turns them off. A
  // refused chunk gets an answer that rejects it; for a broken one the request itself fails.
  // chunk_requests is how many chunk requests reach the fake, the failing one included.
  struct Case {
    const char* name;
    std::int64_t refused;
    std::int64_t broken;
    bool cut_in_chunk_3;
    std::string chunks;
    std::size_t chunk_requests;
    const char* logged;
  };
  const Case cases[] = {
      {"chunk 2 refused", 2, 0, false, "1/5:204800 2/5:204800 ", 2, "chunk rejected"},
      {"chunk 2 refused while chunk 3 breaks off", 2, 0, true, "1/5:204800 2/5:204800 ", 2, "chunk rejected"},
      {"chunk 2's request fails", 0, 2, false, "1/5:204800 2/5:204800 ", 2, "Sending CHUNK: 2 of 5"},
      {"chunk 3 breaks off while chunk 2 is taken", 0, 0, true, "1/5:204800 2/5:204800 ", 2,
       "Error: multipart body ended before its closing boundary"},
      {"no failure", 0, 0, false, "1/5:204800 2/5:204800 3/5:204800 4/5:204800 5/5:204800 ", 5, "Sending CHUNK: 5 of 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FileTransferOptions options;
    options.fail_upload_chunk = c.refused;
    options.break_upload_chunk = c.broken;
    // The delay gives the server time to read the next chunk while the current one waits for its
    // answer, which is the situation under test.
    options.upload_delay = std::chrono::milliseconds(100);
    testkit::FileTransferBt store(fake_, options);
    log_.emplace();
    const std::size_t from = fake_.Received().size();
    // 1024000 bytes, exactly five chunks. The cut body keeps 2 * 204800 + 1000 = 410600 of them,
    // so it ends 1000 bytes into chunk 3.
    const std::string content = FileBytes(5 * 204800);
    std::string body;
    if (c.cut_in_chunk_3) {
      // The file part never meets its closing boundary: the body ends inside chunk 3.
      body = MultipartBody({FileDataPart("\"1024000\"")}, false) + "--" + kBoundary +
             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"cut.pdf\"\r\n\r\n" +
             content.substr(0, 2 * 204800 + 1000);
    } else {
      body = MultipartBody({FileDataPart("\"1024000\""), FilePart("a.pdf", content)});
    }
    RawAnswer answer = Exchange(port(), UploadRequest(body));
    // Any of the three ends the upload with the same answer, so only the log tells them apart.
    const bool failed = c.refused || c.broken || c.cut_in_chunk_3;
    EXPECT_EQ(answer.status, failed ? 500u : 200u);
    EXPECT_EQ(answer.body, failed ? "Upload Chunk Error\n" : "");
    EXPECT_EQ(ChunkList(store.Uploaded()), c.chunks);
    EXPECT_TRUE(log_->Has(c.logged)) << log_->all();
    // The chunk read while the failed one was under way is never announced, and a read failure behind a
    // refused chunk is not reported: the upload ended with the refusal.
    EXPECT_FALSE(log_->Has("Sending CHUNK: " + std::to_string(c.chunk_requests + 1) + " of")) << log_->all();
    if (c.refused || c.broken) EXPECT_FALSE(log_->Has("Error:")) << log_->all();

    const std::vector<testkit::ReceivedRequest> sent = Received("FILE_Upload_Chunk", from);
    ASSERT_EQ(sent.size(), c.chunk_requests);
    for (std::size_t at = 0; at < sent.size(); ++at) {
      // The first cell of the row is the chunk number. Comparing it with the place in the list of
      // requests proves the order of sending as well as the count.
      EXPECT_EQ(sent[at].envelope.at_pointer("/o/i/params/Document/Rows/0/0"), static_cast<std::int64_t>(at + 1));
      // One connection for all of them: a request sent before the one ahead of it was answered would have
      // needed a second.
      EXPECT_EQ(sent[at].connection, sent[0].connection);
    }
  }
}

// An Upload whose server gives up on a silent client after 300 ms, which keeps the test short.
class StalledUpload : public Upload {
 protected:
  // Set in the constructor because GoogleTest runs it before SetUp, so the limit is in place when
  // the fixture is set up.
  StalledUpload() { limits_.body_read_timeout = std::chrono::milliseconds(300); }
};

// A client that stops sending is let go by the core's read time-out; what arrived whole was stored.
TEST_F(StalledUpload, TheReadTimeOutEndsTheUpload) {
  testkit::FileTransferBt store(fake_, {});
  // 1000000 declared bytes make five chunks. The 250000 sent fill the first and leave 45200 bytes
  // of the second, which is never completed and so never stored.
  std::string body = MultipartBody({FileDataPart("\"1000000\"")}, false) + "--" + kBoundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"slow.pdf\"\r\n\r\n" +
                     FileBytes(250000);
  std::string request = UploadRequest(body);
  // Announce far more than is sent, then go quiet.
  request.replace(request.find("Content-Length: ") + 16, std::to_string(body.size()).size(), "2000000");
  RawAnswer answer = Exchange(port(), request);
  // The time-out closes the connection before the handler has written its line.
  EXPECT_TRUE(log_->Eventually("Error:")) << log_->all();
  EXPECT_EQ(ChunkList(store.Uploaded()), "1/5:204800 ");
  // The connection may close before an answer gets through, so the status is checked only if one
  // was received.
  if (answer.received) {
    EXPECT_EQ(answer.status, 500u);
  }
}

TEST(UploadNames, BaseNameAndExtension) {
  struct Case {
    const char* file_name;
    const char* base;
    const char* extension;
  };
  // The base name starts after the last slash, backslash or drive colon, whichever system the path
  // comes from. The extension is what follows the last dot, in upper case, and is empty when there
  // is no dot or nothing after it. A path that ends in a separator has an empty base name. The
  // literal with \xC3\xBC is split because the "b" after it would be read as another hex digit.
  const Case cases[] = {
      {R"(C:\Users\me\report.final.PDF)", "report.final.PDF", "PDF"},
      {"/home/me/a.tar.gz", "a.tar.gz", "GZ"},
      {"D:notes.Txt", "notes.Txt", "TXT"},
      {"README", "README", ""},
      {"trailing.", "trailing.", ""},
      {"dir\\", "", ""},
      {"\xC3\xBC" "ber.pdf", "\xC3\xBC" "ber.pdf", "PDF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BaseName(c.file_name), c.base) << c.file_name;
    EXPECT_EQ(Extension(BaseName(c.file_name)), c.extension) << c.file_name;
  }
  // The count rounds up: 204800 bytes fill one chunk, one byte more starts a second, and no bytes
  // need none.
  EXPECT_EQ(NumberOfChunks(0), 0);
  EXPECT_EQ(NumberOfChunks(204800), 1);
  EXPECT_EQ(NumberOfChunks(204801), 2);
}

TEST(UploadFileInfo, ChecksInOrder) {
  struct Case {
    const char* i;
    const char* tag;
    const char* cause;
  };
  // Each input gets past the checks that the ones before it fail, so the table also fixes their
  // order. A number too long for 64 bits is reported as no positive integer, while 439804650905601
  // can be read but needs one chunk too many. Size "0" passes and fails only at additional_params.
  // UploadID and DocID share their tags, so the cause has to be compared too.
  const Case cases[] = {
      {R"({})", "tap3v5nm9q", "file_data.size is required"},
      {R"({"size":"12a"})", "iv4m5ijtvj", "file_data.size must be a positive integer"},
      {R"({"size":"99999999999999999999"})", "iv4m5ijtvj", "file_data.size must be a positive integer"},
      {R"({"size":"439804650905601"})", "iv4m5ijtvj", "file_data.size is too large"},
      {R"({"size":"0"})", "tjs7etlhr7", "additional_params is required"},
      // The most chunks a 32-bit count holds, each whole.
      {R"({"size":"439804650905600"})", "tjs7etlhr7", "additional_params is required"},
      {R"({"size":"1","additional_params":[]})", "d9nmd3qkvp", "additional_params must be a json object"},
      {R"({"size":"1","additional_params":{}})", "qwjb44to9t", "FileToken is required"},
      {R"({"size":"1","additional_params":{"FileToken":1}})", "tqfzbxj6q5", "FileToken must be a string"},
      {R"({"size":"1","additional_params":{"FileToken":"f"}})", "jklrtyju", "UploadId is required"},
      {R"({"size":"1","additional_params":{"FileToken":"f","UploadID":2}})", "ytyajhnjf", "UploadId must be a string"},
      {R"({"size":"1","additional_params":{"FileToken":"f","UploadID":"u"}})", "jklrtyju", "DocID is required"},
      {R"({"size":"1","additional_params":{"FileToken":"f","UploadID":"u","DocID":null}})", "ytyajhnjf",
       "DocID must be a string"},
  };
  LogLines log;
  for (const Case& c : cases) {
    FileInfo info = get_file_info(json::parse(c.i).as_object());
    EXPECT_FALSE(info.ok) << c.i;
    std::string id(info.error.at("err_id").as_string());
    // The id in the returned object must lead to the log line with the tag and cause. The space at
    // the end makes sure the cause is matched to its end.
    EXPECT_TRUE(log.Has("Id: " + id + " SourceId: " + c.tag + " Err: " + c.cause + " ")) << c.i << "\n" << log.all();
  }
  // A leading plus sign is accepted in the size.
  FileInfo info = get_file_info(
      json::parse(R"({"size":"+204801","additional_params":{"FileToken":"f","UploadID":"u","DocID":"d"}})").as_object());
  EXPECT_TRUE(info.ok);
  EXPECT_EQ(info.size, 204801);
  // One comparison covers three fields: if two were swapped, the letters would come out in another
  // order.
  EXPECT_EQ(info.file_token + info.upload_id + info.doc_id, "fud");
}

}  // namespace
}  // namespace bx::files::testing
