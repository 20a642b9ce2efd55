// The demonstration business tier's own rules: how it keeps uploaded chunks, cuts downloads, and answers the
// documents of sign-in, below what the browser tests reach.
#include "app.hpp"
#include "files.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace bx::demo {
namespace {

namespace fs = std::filesystem;

class DemoFolder : public ::testing::Test {
 protected:
  DemoFolder() {
    std::random_device random;
    folder_ = fs::temp_directory_path() / ("bx_demo_test_" + std::to_string(random()));
    fs::create_directories(folder_);
  }
  ~DemoFolder() override { fs::remove_all(folder_); }

  static std::string Bytes(std::size_t n) {
    std::string bytes(n, '\0');
    // The product repeats every 256 bytes, and 204,800 is a multiple of 256, so by itself it would
    // make all chunks begin alike. The term i / 251 shifts the pattern: chunk one starts with 0,
    // chunk two with 815 & 0xff = 47. Swapped or repeated chunks therefore show up.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
  }
  // Uploads `bytes` in the server's chunks of 204,800 bytes; the first error, if any.
  static std::optional<std::string> Upload(FileStore& store, const std::string& token, const std::string& bytes) {
    const std::size_t chunk = 204800;
    // Rounds up: 409,601 bytes give (409,601 + 204,799) / 204,800 = 3 chunks. An empty file gives
    // 0, so the loop below sends nothing and Store alone has to complete the upload.
    const auto total = static_cast<std::int64_t>((bytes.size() + chunk - 1) / chunk);
    // The size must be declared before the first chunk, because the store checks the chunks
    // against it.
    if (auto error = store.Store(token, bytes.size(), "file.bin")) return error;
    for (std::int64_t n = 1; n <= total; ++n)
      if (auto error = store.AppendChunk(token, n, total, bytes.substr((n - 1) * chunk, chunk))) return error;
    return std::nullopt;
  }
  static std::string Download(FileStore& store, const std::string& token) {
    std::string all;
    // The number of chunks is known only from a reply, so the loop stops on the total that each
    // chunk carries.
    for (std::int64_t n = 1;; ++n) {
      auto chunk = store.ReadChunk(token, n);
      // The marker makes the comparison with the uploaded bytes fail and tells which chunk was
      // missing.
      if (!chunk) return all + "<no chunk " + std::to_string(n) + ">";
      all += chunk->bytes;
      if (n >= chunk->total_chunks) return all;
    }
  }

  fs::path folder_;
};

TEST_F(DemoFolder, AnUploadInChunksComesBackTheSameInDownloadChunks) {
  // The sizes cover an empty file, a single byte, exactly one chunk, two chunks plus one byte, and
  // a longer file of 16 chunks.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{204800}, std::size_t{409601},
                           std::size_t{3 * 1024 * 1024 + 5}}) {
    SCOPED_TRACE(size);
    // A new store for each size begins with no attachments, so the list below must hold exactly
    // one.
    FileStore store(folder_);
    const std::string bytes = Bytes(size);
    const std::string token = store.StartUpload("c1001");
    ASSERT_EQ(Upload(store, token, bytes), std::nullopt);
    auto list = store.AttachmentsOf("c1001");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].size, size);
    EXPECT_EQ(list[0].name, "file.bin");
    EXPECT_TRUE(store.AttachmentsOf("c1002").empty());
    const std::string download = store.OfferAttachment(list[0]);
    EXPECT_EQ(Download(store, download), bytes);
    // An empty file still gives one chunk, without bytes, so that a download has something to
    // fetch.
    EXPECT_EQ(store.ReadChunk(download, 1)->total_chunks, size == 0 ? 1 : static_cast<std::int64_t>((size + 204799) / 204800));
  }
}

TEST_F(DemoFolder, ChunksThatDoNotFitTheUploadAreRefused) {
  struct Case {
    const char* name;
    std::int64_t number;
    std::int64_t total;
    std::size_t bytes;
  };
  // Every case declares 100 bytes. The first two break the numbering, which starts at 1 and has no
  // gaps; the others end one byte above or below the declared size.
  const Case cases[] = {
      {"second chunk first", 2, 2, 10},
      {"chunk zero", 0, 2, 10},
      {"more bytes than declared", 1, 1, 101},
      {"last chunk before the whole file", 1, 1, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileStore store(folder_);
    const std::string token = store.StartUpload("c1001");
    ASSERT_EQ(store.Store(token, 100, "a.txt"), std::nullopt);
    EXPECT_NE(store.AppendChunk(token, c.number, c.total, Bytes(c.bytes)), std::nullopt);
    // A refused chunk must not leave a partial file in the list.
    EXPECT_TRUE(store.AttachmentsOf("c1001").empty());
  }
}

TEST_F(DemoFolder, StoreRequestsThatCannotBeKeptAreRefused) {
  FileStore store(folder_);
  EXPECT_NE(store.Store("unknown", 10, "a.txt"), std::nullopt);
  const std::string big = store.StartUpload("c1001");
  // One byte above the limit is refused from the declared size alone, before any chunk is sent.
  EXPECT_NE(store.Store(big, kMaxAttachmentBytes + 1, "big.bin"), std::nullopt);
  const std::string twice = store.StartUpload("c1001");
  EXPECT_EQ(store.Store(twice, 10, "a.txt"), std::nullopt);
  // A token takes one declaration; even an identical second one is refused.
  EXPECT_NE(store.Store(twice, 10, "a.txt"), std::nullopt);
  EXPECT_NE(store.AppendChunk("unknown", 1, 1, "x"), std::nullopt);
}

TEST_F(DemoFolder, TheOldestOpenUploadIsForgottenBeyondTheBound) {
  FileStore store(folder_);
  const std::string first = store.StartUpload("c1001");
  // Together with the first upload this makes one more than the bound, so just the oldest has to
  // give way.
  for (std::size_t i = 0; i < kMaxOpenUploads; ++i) store.StartUpload("c1001");
  EXPECT_NE(store.Store(first, 1, "a.txt"), std::nullopt);
}

TEST_F(DemoFolder, ADeletedAttachmentsDownloadStopsAndUnknownTokensGiveNoChunk) {
  FileStore store(folder_);
  const std::string token = store.StartUpload("c1001");
  // 300,000 bytes make two chunks, of 204,800 and 95,200 bytes.
  ASSERT_EQ(Upload(store, token, Bytes(300000)), std::nullopt);
  // A copy, so that its id can still be used after the attachment is deleted.
  const Attachment a = store.AttachmentsOf("c1001").at(0);
  const std::string download = store.OfferAttachment(a);
  EXPECT_FALSE(store.ReadChunk(download, 3));  // two chunks only
  EXPECT_FALSE(store.ReadChunk("unknown", 1));
  EXPECT_TRUE(store.DeleteAttachment(a.id));
  EXPECT_FALSE(store.DeleteAttachment(a.id));
  EXPECT_FALSE(store.FindAttachment(a.id));
  // The download was offered before the deletion, and its token must stop working with the file.
  EXPECT_FALSE(store.ReadChunk(download, 1));
}

TEST_F(DemoFolder, FilesOfAnEarlierRunAreRemovedAndOthersKept) {
  std::ofstream(folder_ / "old.bin") << "x";
  std::ofstream(folder_ / "old.part") << "x";
  std::ofstream(folder_ / "notes.txt") << "x";
  // The constructor does the cleaning, so the three files have to exist before it runs. It goes by
  // the endings .bin and .part and leaves other names alone.
  FileStore store(folder_);
  EXPECT_FALSE(fs::exists(folder_ / "old.bin"));
  EXPECT_FALSE(fs::exists(folder_ / "old.part"));
  EXPECT_TRUE(fs::exists(folder_ / "notes.txt"));
}

// The reply's "i" to one document request.
json::object Ask(DemoApp& app, const std::string& params) {
  // The parameters are pasted in as text, so `params` must be a complete JSON object.
  const std::string body = app.Answer(json::parse(R"({"o":{"page_id":"p","i":{"T>":"jParameterList","params":)" +
                                                  params + "}}}"));
  json::value reply = json::parse(body);
  EXPECT_EQ(reply.at("o").at("page_id"), "p");
  return reply.at("o").at("i").as_object();
}

TEST_F(DemoFolder, SignInHandsOutASessionOnlyForTheRightPassword) {
  DemoApp app(BX_DEMO_DATA, folder_);
  struct Case {
    const char* name;
    const char* params;
    const char* error;  // the error object's text, or none for a session
  };
  // A wrong password and an unknown user give the same text, so the reply does not reveal which
  // names exist.
  const Case cases[] = {
      {"right password", R"({"requestedDocumentID":"SignIn","userName":"demo","password":"brindlex-demo"})", nullptr},
      {"wrong password", R"({"requestedDocumentID":"SignIn","userName":"demo","password":"x"})",
       "Wrong user name or password."},
      {"unknown user", R"({"requestedDocumentID":"SignIn","userName":"eve","password":"brindlex-demo"})",
       "Wrong user name or password."},
      {"no session", R"({"requestedDocumentID":"ClientList","sessionToken":""})", "Please sign in first."},
      {"unknown session", R"({"requestedDocumentID":"ClientList","sessionToken":"abc"})", "Please sign in first."},
      {"unknown document", R"({"requestedDocumentID":"Nothing"})", "This business tier has no document \"Nothing\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::object i = Ask(app, c.params);
    if (c.error) {
      EXPECT_EQ(i.at("err"), c.error);
      EXPECT_EQ(i.at("err_id").as_string().size(), 6u);
      // A string that holds two braces, not an empty JSON object.
      EXPECT_EQ(i.at("err_obj"), "{}");
    } else {
      EXPECT_EQ(i.at("CustomObject").at("SessionToken").as_string().size(), 48u);
    }
  }
}

TEST_F(DemoFolder, ASessionOpensTheRecordsUntilSignOut) {
  DemoApp app(BX_DEMO_DATA, folder_);
  // The token is copied out before the temporary reply it lies in is destroyed at the end of the
  // statement.
  const std::string token(
      Ask(app, R"({"requestedDocumentID":"SignIn","userName":"demo","password":"brindlex-demo"})")
          .at("CustomObject").at("SessionToken").as_string());
  // The tail of a parameter object: its leading comma continues the text before it and its brace
  // closes the object, so it fits only behind an opened object with at least one member.
  const std::string session = R"(,"sessionToken":")" + token + "\"}";
  json::object list = Ask(app, R"({"requestedDocumentID":"ClientList")" + session);
  EXPECT_EQ(list.at("Rows").as_array().size(), 8u);
  EXPECT_EQ(list.at("Rows").as_array()[0].as_array()[1], "Anna Müller");
  Ask(app, R"({"requestedDocumentID":"SignOut")" + session);
  // The same token worked a moment ago, so the refusal comes from the sign-out.
  EXPECT_EQ(Ask(app, R"({"requestedDocumentID":"ClientList")" + session).at("err"), "Please sign in first.");
}

}  // namespace
}  // namespace bx::demo
