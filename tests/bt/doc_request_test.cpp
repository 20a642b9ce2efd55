/*
 * Runs document requests against the fake business tier and checks what the caller gets, what was
 * posted and what was logged. A request has two steps: Peek gives "{}" or the text of an error
 * object when the envelope's form is refused, and Reply gives the answer or an error object in its
 * place. The error object tells the caller only an id, so the tests find the log line with that id
 * and compare its source tag. Later tests cover docReqNoQueue and RequestDocument, which wrap
 * these steps.
 */
#include "bt/doc_request.hpp"

#include "bt/bt_client.hpp"
#include "bt/envelope.hpp"
#include "bt/ezjson.hpp"
#include "bt/settings.hpp"
#include "fakes/fake_bt.hpp"
#include "fakes/log_capture.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace bx::bt {
namespace {

namespace json = boost::json;
using testkit::LogCapture;
using namespace std::chrono_literals;

json::object Obj(std::string_view text) { return json::parse(text).as_object(); }

// document_id also picks the answer, as the tests set the fake's answers under that name. The
// session token is a marker that would be easy to find in a log.
json::object Envelope(std::string_view document_id, std::string_view page_id = "p1") {
  json::object params{{"requestedDocumentID", document_id}, {"sessionToken", "s3cr3t-session"}};
  json::object i{{"T>", "jParameterList"}, {"params", std::move(params)}};
  return *Combine_oi(json::object{{"page_id", page_id}, {"extra", 7}}, std::move(i));
}

// reply stays unset when Peek refused the envelope, so a test that asserts it is set also proves
// that the form check passed.
struct Outcome {
  std::string peek;
  std::optional<RequestReply> reply;
};

// Both steps run on one request object, Peek first. state is held by reference and must outlive
// the coroutine.
asio::awaitable<Outcome> Exchange(const BtState& state, json::object envelope) {
  doc_request_no_queue request(state, std::move(envelope));
  Outcome outcome;
  outcome.peek = co_await request.Peek();
  if (outcome.peek == "{}") outcome.reply = co_await request.Reply();
  co_return outcome;
}

// The tag of the "Id:" line that logged this error object.
std::string TagOf(const LogCapture& log, const json::object& error) {
  // For the line "Id: ab12cd SourceId: gph3fis59h Err: ..." and the err_id ab12cd, the prefix ends
  // right before the tag, and the text up to the next blank is returned. An id that was not logged
  // gives a text that equals no expected tag.
  const std::string prefix = "Id: " + std::string(error.at("err_id").as_string()) + " SourceId: ";
  for (const auto& line : log.lines())
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
  return "(not logged)";
}

// Exactly three members, so a cause or a part of the answer that slipped into the object fails the
// check. err_obj is the string "{}", not an empty object.
bool IsErrorObject(const json::object& object) {
  return object.size() == 3 && object.contains("err_id") && object.at("err") == "Check http server log for error details" &&
         object.at("err_obj") == "{}";
}

class DocRequest : public ::testing::Test {
 protected:
  // Limits are fixed when a client is made, so a test that needs others replaces the client. The
  // old one's idle connections are closed first.
  void UseClient(http::ClientLimits limits = {}) {
    if (state_.BtClient) state_.BtClient->CloseIdle();
    state_.BtClient = http::Client::Make(nullptr, true, limits);
  }
  void SetUp() override {
    state_.settings.GetDocUrl = fake_.Url();
    UseClient();
  }
  // Idle connections are closed while the I/O threads and the fake still exist; both are members
  // and go only after this.
  void TearDown() override {
    state_.BtClient->CloseIdle();
    state_.BtClient.reset();
  }
  Outcome Run(json::object envelope) { return io_.Run(Exchange(state_, std::move(envelope))); }

  testkit::FakeBt fake_;
  testkit::IoThreads io_;
  BtState state_;
};

// A refused envelope must cost no exchange, and the refusal must be traceable in the log without
// showing the envelope's content.
TEST_F(DocRequest, FormCheckFailuresPostNothingAndLogTwice) {
  // The first four envelopes lack an object at "o" or at "i" within it. The last three have both,
  // but their page_id is absent, empty or a number, which gives the second tag.
  struct Case {
    const char* envelope;
    const char* tag;
  } cases[] = {
      {R"({"page_id":"p1","i":{}})", "i1hwlsfbnu"},
      {R"({"o":"text"})", "i1hwlsfbnu"},
      {R"({"o":{"page_id":"p1","sessionToken":"s3cr3t-session"}})", "i1hwlsfbnu"},
      {R"({"o":{"page_id":"p1","i":[1]}})", "i1hwlsfbnu"},
      {R"({"o":{"i":{}}})", "i1cuz3vsdx"},
      {R"({"o":{"page_id":"","i":{}}})", "i1cuz3vsdx"},
      {R"({"o":{"page_id":12,"i":{}}})", "i1cuz3vsdx"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    doc_request_no_queue request(state_, Obj(c.envelope));
    std::string peek = io_.Run(request.Peek());
    json::object error = Obj(peek);
    ASSERT_TRUE(IsErrorObject(error)) << c.envelope;

    // Make_err's line, the first error object's text, then Make_err's line for the object handed back.
    std::vector<std::string> lines = log.lines();
    // Two error objects are made for one refusal, so there are two ids under the same tag. The
    // caller gets the second; the first appears only in the log, where its text is the middle
    // line.
    ASSERT_EQ(lines.size(), 3u) << c.envelope << "\n" << log.text();
    json::object first = Obj(lines[1]);
    ASSERT_TRUE(IsErrorObject(first));
    EXPECT_NE(first.at("err_id"), error.at("err_id")) << c.envelope;
    EXPECT_EQ(lines[0].rfind("Id: " + std::string(first.at("err_id").as_string()) + " SourceId: " + c.tag, 0), 0u)
        << lines[0];
    EXPECT_EQ(TagOf(log, error), c.tag) << c.envelope;
    // The third envelope carries this token next to its page_id, so a log line that quoted the
    // envelope would show it.
    EXPECT_EQ(log.text().find("s3cr3t"), std::string::npos) << log.text();

    // A caller that waits for a reply anyway is answered with the same error, and still nothing is posted.
    RequestReply reply = io_.Run(request.Reply());
    EXPECT_TRUE(reply.Has_error);
    EXPECT_EQ(reply.Reply, error);
  }
  // Checked once after the loop: neither Peek nor the later Reply of any row reached the fake.
  EXPECT_TRUE(fake_.Received().empty());
}

// The HTTP status does not decide: a 500 whose body is a JSON object is a reply like any other.
TEST_F(DocRequest, TheEnvelopeIsPostedAndAnyJsonAnswerIsTheReply) {
  testkit::FakeAnswer answer;
  answer.status = 500;
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; a decoder that went through double
  // would give ...992 and fail the comparison below.
  answer.body = R"({"o":{"i":{"T>":"jDocument","Rows":[[9007199254740993]]},"page_id":"p1"}})";
  fake_.SetAnswer("Status500", answer);

  state_.settings.GetDocUrl = fake_.Url();
  // Run gets a copy, so this one is still whole for the comparison with what the fake received.
  const json::object envelope = Envelope("Status500");
  Outcome outcome = Run(envelope);

  ASSERT_EQ(outcome.peek, "{}");
  ASSERT_TRUE(outcome.reply);
  EXPECT_FALSE(outcome.reply->Has_error);
  EXPECT_EQ(outcome.reply->Page_id, "p1");
  EXPECT_EQ(outcome.reply->Reply, Obj(answer.body));

  auto received = fake_.Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/getDocument");
  EXPECT_EQ(received[0].content_type, "application/json");
  EXPECT_EQ(received[0].envelope, json::value(envelope));
}

// An answer that can't be taken as one whole JSON object gives an error reply that still carries
// the page id of the request, so the caller can tell which page it belongs to.
TEST_F(DocRequest, AnswersThatAreNotOneJsonObjectAreErrors) {
  // The "too large" body is 13 + 5000 + 3 = 5016 bytes, above this limit of 4096; the other bodies
  // stay well below it.
  UseClient(http::ClientLimits{.body_limit = 4096});
  // All rows share one tag, whether the text is broken, is valid JSON of another kind or was too
  // long to read. The 200 nested arrays are balanced, so that row is not about broken text.
  struct Case {
    const char* name;
    std::string body;
    const char* tag;
  } cases[] = {
      {"html", "<html><body>502 Bad Gateway</body></html>", "gph3fis59h"},
      {"empty", "", "gph3fis59h"},
      {"truncated", R"({"o":{"i":{)", "gph3fis59h"},
      {"array", R"([{"o":{}}])", "gph3fis59h"},
      {"too deep", std::string(200, '[') + std::string(200, ']'), "gph3fis59h"},
      // Valid JSON that would decode, but it is above the client's limit and must not pass for a whole answer.
      {"too large", R"({"o":{"pad":")" + std::string(5000, 'x') + R"("}})", "gph3fis59h"},
  };
  for (const Case& c : cases) {
    testkit::FakeAnswer answer;
    answer.body = c.body;
    answer.content_type = "text/html";
    // The row's name doubles as the document id, so each row gets its own answer from the one
    // fake.
    fake_.SetAnswer(c.name, answer);
    LogCapture log;
    Outcome outcome = Run(Envelope(c.name));
    ASSERT_EQ(outcome.peek, "{}") << c.name;
    ASSERT_TRUE(outcome.reply) << c.name;
    EXPECT_TRUE(outcome.reply->Has_error) << c.name;
    EXPECT_EQ(outcome.reply->Page_id, "p1") << c.name;
    ASSERT_TRUE(IsErrorObject(outcome.reply->Reply)) << c.name;
    EXPECT_EQ(TagOf(log, outcome.reply->Reply), c.tag) << c.name << "\n" << log.text();
    EXPECT_NE(log.text().find("Err: Return data is not valid JSON"), std::string::npos) << c.name;
  }
  // One post per row: a bad answer is not asked for again.
  EXPECT_EQ(fake_.Received().size(), std::size(cases));
}

// Two tags tell the failures apart: one for an exchange that gave no answer at all, the other for
// an answer that began but can't be used.
TEST_F(DocRequest, UnreachableOrTooSlowBusinessTierIsAFailedPost) {
  // A port that was free a moment ago: nothing listens there.
  std::uint16_t closed_port;
  {
    // Port 0 lets the system choose a free port. The acceptor closes at the end of this block,
    // which leaves the number without a listener.
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  testkit::FakeAnswer slow;
  // Longer than the 100 ms the "too slow" row allows, so that row ends by its time limit and not
  // by an answer.
  slow.delay = 1500ms;
  fake_.SetAnswer("Slow", slow);
  // A whole JSON object in its first half: what was read must not pass for the answer.
  testkit::FakeAnswer cut;
  cut.body = R"({"o":{"i":{}}}                    )";
  cut.cut_body = true;
  fake_.SetAnswer("Cut", cut);
  testkit::FakeAnswer dropped;
  dropped.drop = true;
  fake_.SetAnswer("Dropped", dropped);

  struct Case {
    const char* name;
    std::string url;
    const char* document_id;
    http::ClientLimits limits;
    const char* tag;
  } cases[] = {
      {"unreachable", "http://127.0.0.1:" + std::to_string(closed_port) + "/getDocument", "Any", {}, "m2jx92baa1"},
      {"too slow", fake_.Url(), "Slow", http::ClientLimits{.exchange_timeout = 100ms}, "m2jx92baa1"},
      // The head arrived, the body broke off: an answer that is not a whole JSON object, never decoded.
      {"body cut short", fake_.Url(), "Cut", {}, "gph3fis59h"},
      {"connection dropped", fake_.Url(), "Dropped", {}, "m2jx92baa1"},
  };
  for (const Case& c : cases) {
    state_.settings.GetDocUrl = c.url;
    // Each row gets a fresh client, so neither limits nor a connection of the previous row carry
    // over.
    UseClient(c.limits);
    LogCapture log;
    Outcome outcome = Run(Envelope(c.document_id));
    ASSERT_TRUE(outcome.reply) << c.name;
    EXPECT_TRUE(outcome.reply->Has_error) << c.name;
    ASSERT_TRUE(IsErrorObject(outcome.reply->Reply)) << c.name;
    EXPECT_EQ(TagOf(log, outcome.reply->Reply), c.tag) << c.name << "\n" << log.text();
    // One failure, one line: the refusal of an envelope logs three, a failed exchange only this.
    ASSERT_EQ(log.lines().size(), 1u) << log.text();
    if (std::string_view(c.tag) == "m2jx92baa1") {
      // The cause is the client's own text; the detail is empty, so the line ends in a blank.
      EXPECT_GT(log.lines()[0].size(), std::string("Id: abcdef SourceId: m2jx92baa1 Err:  ").size()) << log.text();
      EXPECT_EQ(log.lines()[0].back(), ' ');
    } else {
      EXPECT_NE(log.lines()[0].find("Err: Return data is not valid JSON "), std::string::npos) << log.text();
    }
  }
}

// The caller gives only the parameter list; the function puts it under "i" and adds a page id of
// its own.
TEST_F(DocRequest, DocReqNoQueueWrapsTheParameterList) {
  testkit::FakeAnswer answer;
  answer.body = R"({"o":{"i":{"T>":"jDocument","Rows":[["tok"]]}}})";
  fake_.SetAnswer("VerifyJWT", answer);
  json::object params{{"T>", "jParameterList"},
                      {"params", json::object{{"requestedDocumentID", "VerifyJWT"}, {"Token", "jwt"}}}};

  RequestReply reply = io_.Run(docReqNoQueue(state_, params));

  EXPECT_FALSE(reply.Has_error);
  // The answer holds no page_id, so this value comes from the envelope that was posted.
  EXPECT_EQ(reply.Page_id, "xxxxxxx");
  EXPECT_EQ(reply.Reply, Obj(answer.body));
  auto received = fake_.Received();
  ASSERT_EQ(received.size(), 1u);
  // Members are compared by key and not by position, so the order in which the envelope was put
  // together does not matter.
  EXPECT_EQ(received[0].envelope, json::value(json::object{{"o", json::object{{"page_id", "xxxxxxx"}, {"i", params}}}}));
}

// RequestDocument sorts the result of one request into kinds. The rows go through them in the
// order in which a request can end: refused, failed, answered without a document, answered with a
// documentError, answered with a document.
TEST_F(DocRequest, RequestDocumentSaysHowTheRequestEnded) {
  using Kind = DocumentOutcome::Kind;
  // The expected texts are taken from the lookup itself, so this test holds that its error is
  // passed on unchanged and does not fix the wording.
  const std::string number_lookup = *ezjson::KnownString(Obj(R"({"documentError":5})"), "documentError").error;
  const std::string null_lookup = *ezjson::KnownString(Obj(R"({"documentError":null})"), "documentError").error;
  struct Case {
    const char* name;
    json::object envelope;
    std::string answer;
    Kind kind;
    const char* document;                      // what document() gives
    std::optional<DocumentError> documentError;
  };
  // Where there is no object at "i" within "o", document() is expected to be an empty object, so a
  // caller can read it without a check. A documentError of any type, null included, makes the kind
  // document_error; only a string gives a text.
  const Case cases[] = {
      {"envelope refused", Obj(R"({"o":{"i":{}}})"), "", Kind::peek_failed, "{}", std::nullopt},
      {"answer not JSON", Envelope("Doc"), "<html>busy</html>", Kind::reply_failed, "{}", std::nullopt},
      {"no o", Envelope("Doc"), R"({"x":1})", Kind::no_document, "{}", std::nullopt},
      {"o without i", Envelope("Doc"), R"({"o":{"page_id":"p1"}})", Kind::no_document, "{}", std::nullopt},
      {"i not an object", Envelope("Doc"), R"({"o":{"i":[1]}})", Kind::no_document, "{}", std::nullopt},
      {"documentError a string", Envelope("Doc"), R"({"o":{"i":{"documentError":"refused"}}})", Kind::document_error,
       R"({"documentError":"refused"})", DocumentError{true, "refused", ""}},
      {"documentError a number", Envelope("Doc"), R"({"o":{"i":{"documentError":5}}})", Kind::document_error,
       R"({"documentError":5})", DocumentError{false, "", number_lookup}},
      {"documentError null", Envelope("Doc"), R"({"o":{"i":{"documentError":null}}})", Kind::document_error,
       R"({"documentError":null})", DocumentError{false, "", null_lookup}},
      {"document", Envelope("Doc"), R"({"o":{"page_id":"p1","i":{"T>":"jDocument","Rows":[[1]]}}})", Kind::document,
       R"({"T>":"jDocument","Rows":[[1]]})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeAnswer answer;
    answer.body = c.answer;
    fake_.SetAnswer("Doc", answer);
    // The fake keeps the requests of earlier rows, so each row counts from here.
    const std::size_t before = fake_.Received().size();
    LogCapture log;

    DocumentOutcome outcome = io_.Run(RequestDocument(state_, c.envelope));

    EXPECT_EQ(outcome.kind, c.kind);
    // Only a refused envelope and an unusable answer count as failed. An answer without a
    // document, or with a documentError, is a completed exchange, and callers must look at kind
    // for those.
    EXPECT_EQ(outcome.failed(), c.kind == Kind::peek_failed || c.kind == Kind::reply_failed);
    EXPECT_EQ(outcome.document(), Obj(c.document));
    // Compared as present or absent first, so the block below can't hide a row where only one side
    // has an error.
    EXPECT_EQ(outcome.documentError.has_value(), c.documentError.has_value());
    if (outcome.documentError && c.documentError) {
      EXPECT_EQ(outcome.documentError->is_string, c.documentError->is_string);
      EXPECT_EQ(outcome.documentError->text, c.documentError->text);
      EXPECT_EQ(outcome.documentError->lookup_error, c.documentError->lookup_error);
      if (!c.documentError->is_string) {
        EXPECT_FALSE(c.documentError->lookup_error.empty()) << "the lookup's error is named";
      }
    }
    if (c.kind == Kind::peek_failed) {
      // The form check's error object, and no post.
      EXPECT_TRUE(IsErrorObject(Obj(outcome.peek))) << outcome.peek;
      EXPECT_EQ(TagOf(log, Obj(outcome.peek)), "i1cuz3vsdx");
      EXPECT_EQ(fake_.Received().size(), before);
      // A refused envelope has no reply, so the checks below do not apply to it.
      continue;
    }
    EXPECT_EQ(outcome.peek, "{}");
    EXPECT_EQ(fake_.Received().size(), before + 1);
    // Holds even for the answer {"x":1}, which has no page id: the value is that of the envelope.
    EXPECT_EQ(outcome.reply.Page_id, "p1");
    EXPECT_EQ(outcome.reply.Has_error, c.kind == Kind::reply_failed);
    if (c.kind == Kind::reply_failed) {
      EXPECT_TRUE(IsErrorObject(outcome.reply.Reply));
      EXPECT_EQ(TagOf(log, outcome.reply.Reply), "gph3fis59h");
    } else {
      EXPECT_EQ(outcome.reply.Reply, Obj(c.answer));
      // Nothing but the exchange itself is logged here: each caller writes its own lines.
      EXPECT_EQ(log.text(), "");
    }
    if (c.kind == Kind::document || c.kind == Kind::document_error) {
      // Read in place, not copied out of the reply.
      EXPECT_EQ(&outcome.document(), &outcome.reply.Reply.at("o").at("i").as_object());
    }
  }
}

}  // namespace
}  // namespace bx::bt
