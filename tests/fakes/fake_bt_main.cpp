// bx_fake_bt: the fake business tier as a program, serving canned answers for benchmarks and demonstrations.
//
//   bx_fake_bt [--threads N] PORT ANSWERS.json [CERT.pem KEY.pem]
//
// ANSWERS.json: {"default": ANSWER, "documents": {"<requestedDocumentID>": ANSWER, ...}}, where ANSWER is
// {"status": 200, "body": <any JSON, sent compact> | "body_text": "<sent as it stands>",
//  "content_type": "application/json", "delay_ms": 0}. Listens on 127.0.0.1 until SIGINT or SIGTERM.
// --threads N serves the connections on N threads (default 1).
//
// Sign-on blobs: with a top-level "bt_instance_id" in ANSWERS.json, every value {"$seal": X} inside an answer's
// "body" becomes the blob of X's compact JSON sealed as the business tier does (once, when the file is read).
//
// Streaming mode for file transfers: with "file_transfer": {"download_size": BYTES} in ANSWERS.json the fake
// makes "FILE_Download_Chunk" answers on the fly and hashes and counts "FILE_Upload_Chunk" data without keeping
// it; on exit it prints the uploaded chunks, bytes and SHA-256.
#include "fakes/fake_bt.hpp"
#include "fakes/fake_bt_files.hpp"
#include "fakes/seal_blob.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <csignal>
#include <cstdlib>
#include <string_view>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

namespace json = boost::json;
using bx::testkit::FakeAnswer;

namespace {

FakeAnswer AnswerFrom(const json::value& spec, const std::optional<std::string>& bt_instance_id) {
  FakeAnswer answer;
  const auto& o = spec.as_object();
  if (auto v = o.if_contains("status")) answer.status = static_cast<unsigned>(v->to_number<std::int64_t>());
  if (auto v = o.if_contains("body")) {
    json::value body = *v;
    if (bt_instance_id) {
      bx::testkit::SealMarkedValues(body, *bt_instance_id);
    } else if (json::value probe = body; bx::testkit::SealMarkedValues(probe, "") != 0) {
      throw std::runtime_error("a \"$seal\" value needs a top-level \"bt_instance_id\"");
    }
    answer.body = json::serialize(body);
  }
  if (auto v = o.if_contains("body_text")) answer.body = std::string(v->as_string());
  if (auto v = o.if_contains("content_type")) answer.content_type = std::string(v->as_string());
  if (auto v = o.if_contains("delay_ms")) answer.delay = std::chrono::milliseconds(v->to_number<std::int64_t>());
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argv[0];
  int threads = 1;
  if (argc >= 3 && std::string_view(argv[1]) == "--threads") {
    threads = std::atoi(argv[2]);
    argc -= 2;
    argv += 2;
  }
  if ((argc != 3 && argc != 5) || threads < 1) {
    std::fprintf(stderr, "usage: %s [--threads N] PORT ANSWERS.json [CERT.pem KEY.pem]\n", program);
    return 2;
  }
  try {
    bx::testkit::FakeBtOptions options;
    options.threads = threads;
    options.record = false;
    options.port = static_cast<std::uint16_t>(std::stoul(argv[1]));
    if (argc == 5) options.tls = bx::testkit::FakeTls{argv[3], argv[4]};

    std::ifstream file(argv[2]);
    if (!file) throw std::runtime_error(std::string("cannot read ") + argv[2]);
    std::stringstream text;
    text << file.rdbuf();
    const json::value answers = json::parse(text.str());

    // Block the stop signals before any thread starts, so that sigwait below receives them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // The answers (and their sealing) are made before the fake listens, so a client that finds the port open
    // does not meet the default answer in their place.
    std::optional<std::string> bt_instance_id;
    if (auto v = answers.as_object().if_contains("bt_instance_id")) bt_instance_id = std::string(v->as_string());
    std::optional<FakeAnswer> default_answer;
    if (auto v = answers.as_object().if_contains("default")) default_answer = AnswerFrom(*v, bt_instance_id);
    std::vector<std::pair<std::string, FakeAnswer>> documents;
    if (auto v = answers.as_object().if_contains("documents"))
      for (const auto& [id, spec] : v->as_object())
        documents.emplace_back(std::string(id), AnswerFrom(spec, bt_instance_id));

    bx::testkit::FakeBt fake(options);
    if (default_answer) fake.SetDefaultAnswer(std::move(*default_answer));
    for (auto& [id, answer] : documents) fake.SetAnswer(id, std::move(answer));
    std::optional<bx::testkit::FileTransferBt> files;
    if (auto v = answers.as_object().if_contains("file_transfer")) {
      bx::testkit::FileTransferOptions transfer;
      const auto& o = v->as_object();
      if (auto n = o.if_contains("download_size")) transfer.download_size = n->to_number<std::uint64_t>();
      if (auto n = o.if_contains("total_chunks")) transfer.total_chunks = n->to_number<std::int64_t>();
      files.emplace(fake, transfer);
    }
    std::cout << "fake business tier at " << fake.Url() << std::endl;

    int signal = 0;
    sigwait(&stop, &signal);
    std::cout << "received " << fake.requests_received() << " requests on " << fake.connections_accepted()
              << " connections" << std::endl;
    if (files)
      std::cout << "uploaded " << files->Uploaded().size() << " chunks " << files->uploaded_bytes() << " bytes sha256 "
                << files->UploadSha256() << std::endl;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bx_fake_bt: %s\n", e.what());
    return 1;
  }
  return 0;
}
