#include "app.hpp"

#include "support/base64.hpp"

#include <boost/json/parse.hpp>

#include <charconv>
#include <cmath>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace bx::demo {

namespace {

// Extensions this application takes as attachments, as the server's file-type check reads them: separated by
// ";", blanks, dots and case not counting.
constexpr const char* kAllowedTypes = "pdf; txt; csv; png; jpg; jpeg; docx; xlsx; bin";

json::array ReadJsonArray(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str()).as_array();
}

std::string Member(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// A whole number from a cell or parameter: the server writes numbers, a browser may send text.
std::optional<std::int64_t> Whole(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  // Within 2^53, where a double holds every whole number exactly.
  if (v->is_double() && std::fabs(v->as_double()) < 9007199254740992.0 &&
      v->as_double() == std::trunc(v->as_double()))
    return static_cast<std::int64_t>(v->as_double());
  if (v->is_string()) {
    std::int64_t n = 0;
    const auto& s = v->as_string();
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && end == s.data() + s.size()) return n;
  }
  return std::nullopt;
}

// The reply of a document whose failure the server reads from a string documentError.
json::object DocumentError(std::string_view text) {
  json::object doc = Document({});
  doc["Success"] = false;
  doc["documentError"] = text;
  return doc;
}

}  // namespace

DemoApp::DemoApp(const std::filesystem::path& data_folder, const std::filesystem::path& files_folder,
                 std::optional<SignOnConfig> signon)
    : users_(ReadJsonArray(data_folder / "users.json")),
      clients_(ReadJsonArray(data_folder / "clients.json")),
      reports_(MakeReports(clients_, data_folder)),
      files_(files_folder),
      signon_(std::move(signon)) {
  if (signon_) {
    logins_.emplace(*signon_);
    pusher_ = std::make_unique<SettingsPusher>(*signon_);
  }
}

std::string DemoApp::Answer(const json::value& envelope) {
  std::optional<DocRequest> request = ReadRequest(envelope);
  if (!request) {
    DocRequest none;
    return Reply(none, AppError("The business tier takes o/i envelopes holding a parameter list."));
  }

  // What a signed-in user may ask for, and the few documents that need no session.
  static const std::map<std::string, std::pair<Handler, bool>, std::less<>> kDocuments = {
      {"SignIn", {&DemoApp::SignIn, false}},
      {"WhoAmI", {&DemoApp::WhoAmI, false}},
      {"SignOut", {&DemoApp::SignOut, false}},
      {"OidInfoRequest", {&DemoApp::OidInfoRequest, false}},
      {"SignOnProviders", {&DemoApp::SignOnProviders, false}},
      {"SignOnStart", {&DemoApp::SignOnStart, false}},
      {"OidLoginResult", {&DemoApp::OidLoginResult, false}},
      {"SAMLLoginResult", {&DemoApp::SAMLLoginResult, false}},
      {"ClientList", {&DemoApp::ClientList, true}},
      {"ClientDetails", {&DemoApp::ClientDetails, true}},
      {"ClientAttachments", {&DemoApp::ClientAttachments, true}},
      {"DeleteAttachment", {&DemoApp::DeleteAttachment, true}},
      {"StartUpload", {&DemoApp::StartUpload, true}},
      {"AllowedFileTypes", {&DemoApp::AllowedFileTypes, true}},
      {"File_Database_Store", {&DemoApp::FileDatabaseStore, true}},
      {"FILE_Upload_Chunk", {&DemoApp::FileUploadChunk, true}},
      {"Queue_File_Download", {&DemoApp::QueueFileDownload, true}},
      {"FILE_Download_Chunk", {&DemoApp::FileDownloadChunk, true}},
      {"ReportMetaTokenAndDataToken", {&DemoApp::ReportTokens, true}},
  };
  auto found = kDocuments.find(request->document_id);
  if (found == kDocuments.end())
    return Reply(*request, AppError("This business tier has no document \"" + request->document_id + "\"."));

  // The server's sign-on code sends these itself. The relay passes any document a browser names, but adds the
  // browser's address to it: a login result with one would be a browser signing itself on as anyone.
  static const std::set<std::string, std::less<>> kServerOnly = {"OidInfoRequest", "OidLoginResult",
                                                                 "SAMLLoginResult"};
  if (kServerOnly.contains(request->document_id) && request->params.contains("ipAddress"))
    return Reply(*request, AppError("Only the server sends \"" + request->document_id + "\"."));

  std::string user;
  if (auto session = sessions_.find(request->Text("sessionToken")); session != sessions_.end())
    user = session->second;
  const auto [handler, needs_session] = found->second;
  if (needs_session && user.empty()) {
    // Chunks are judged by their documentError, everything else by the error object the page shows.
    if (request->document_id == "FILE_Upload_Chunk") return Reply(*request, DocumentError("Not signed in."));
    return Reply(*request, AppError("Please sign in first."));
  }
  return Reply(*request, (this->*handler)(*request, user));
}

json::object DemoApp::SignIn(const DocRequest& request, const std::string&) {
  const std::string name = request.Text("userName");
  const std::string password = request.Text("password");
  for (const auto& entry : users_) {
    const auto& u = entry.as_object();
    // A demonstration keeps its one password in plain text in its fixture; a real one keeps salted hashes.
    if (Member(u, "user") != name || Member(u, "password") != password || name.empty()) continue;
    std::string token = RandomHex(24);
    OpenSession(token, name);
    json::object doc = Document({{"UserName"}, {"DisplayName", "String", "Name"}},
                                json::array{json::array{name, Member(u, "name")}});
    // The server moves this member into its HttpOnly cookie and out of what the browser gets.
    doc["CustomObject"] = json::object{{"SessionToken", token}};
    return doc;
  }
  return AppError("Wrong user name or password.");
}

void DemoApp::OpenSession(const std::string& token, const std::string& user) {
  if (sessions_.emplace(token, user).second) {
    if (session_order_.size() >= kMaxSessions) {
      sessions_.erase(session_order_.front());
      session_order_.pop_front();
    }
    session_order_.push_back(token);
  }
}

const json::object* DemoApp::FindUser(const std::string& name) const {
  for (const auto& entry : users_)
    if (Member(entry.as_object(), "user") == name && !name.empty()) return &entry.as_object();
  return nullptr;
}

json::object DemoApp::WhoAmI(const DocRequest&, const std::string& user) {
  const json::object* u = FindUser(user);
  if (!u) return AppError("Not signed in.");
  return Document({{"UserName"}, {"DisplayName", "String", "Name"}},
                  json::array{json::array{user, Member(*u, "name")}});
}

json::object DemoApp::SignOut(const DocRequest& request, const std::string&) {
  // The cookie stays in the browser, but it names a session that no longer exists.
  const std::string token = request.Text("sessionToken");
  if (sessions_.erase(token) != 0) std::erase(session_order_, token);
  return Document({});
}

const json::object* DemoApp::FindClient(const std::string& id) const {
  for (const auto& c : clients_)
    if (Member(c.as_object(), "id") == id) return &c.as_object();
  return nullptr;
}

json::object DemoApp::ClientList(const DocRequest&, const std::string&) {
  json::array rows;
  for (const auto& entry : clients_) {
    const auto& c = entry.as_object();
    rows.push_back(json::array{Member(c, "id"), Member(c, "name"), Member(c, "city"), Member(c, "phone")});
  }
  return Document({{"ClientID", "String", "Client"}, {"Name"}, {"City"}, {"Phone"}}, std::move(rows));
}

json::object DemoApp::ClientDetails(const DocRequest& request, const std::string&) {
  const json::object* c = FindClient(request.Text("RecordPK"));
  if (!c) return AppError("There is no such client.");
  return Document({{"ClientID", "String", "Client"}, {"Name"}, {"City"}, {"Phone"}, {"Email"},
                   {"ClientSince", "String", "Client since"}, {"Notes"}},
                  json::array{json::array{Member(*c, "id"), Member(*c, "name"), Member(*c, "city"),
                                          Member(*c, "phone"), Member(*c, "email"), Member(*c, "since"),
                                          Member(*c, "notes")}});
}

json::object DemoApp::ClientAttachments(const DocRequest& request, const std::string&) {
  const std::string client = request.Text("RecordPK");
  if (!FindClient(client)) return AppError("There is no such client.");
  json::array rows;
  for (const auto& a : files_.AttachmentsOf(client))
    rows.push_back(json::array{a.id, a.name, static_cast<std::int64_t>(a.size)});
  return Document({{"AttachmentID", "String", "Attachment"}, {"FileName", "String", "File"},
                   {"FileSize", "Integer", "Bytes"}},
                  std::move(rows));
}

json::object DemoApp::DeleteAttachment(const DocRequest& request, const std::string&) {
  if (!files_.DeleteAttachment(request.Text("RecordPK"))) return AppError("There is no such attachment.");
  return Document({});
}

json::object DemoApp::StartUpload(const DocRequest& request, const std::string&) {
  const std::string client = request.Text("RecordPK");
  if (!FindClient(client)) return AppError("There is no such client.");
  return Document({{"FileToken"}, {"UploadID"}, {"DocID"}},
                  json::array{json::array{files_.StartUpload(client), client, client}});
}

json::object DemoApp::AllowedFileTypes(const DocRequest& request, const std::string&) {
  if (!FindClient(request.Text("RecordPK"))) return DocumentError("There is no such client.");
  return Document({{"AllowedTypes"}}, json::array{json::array{kAllowedTypes}});
}

json::object DemoApp::FileDatabaseStore(const DocRequest& request, const std::string&) {
  const json::value* document = request.params.if_contains("Document");
  if (!document || !document->is_object()) return DocumentError("No store document.");
  const auto& doc = document->as_object();
  const json::value* token = Cell(doc, "FileToken");
  const json::value* name = Cell(doc, "FileName");
  const auto size = Whole(Cell(doc, "FileSize"));
  if (!token || !token->is_string() || !name || !name->is_string() || !size || *size < 0)
    return DocumentError("The store document lacks a cell.");
  if (auto error = files_.Store(std::string(token->as_string()), static_cast<std::uint64_t>(*size),
                                std::string(name->as_string())))
    return DocumentError(*error);
  return Document({});
}

json::object DemoApp::FileUploadChunk(const DocRequest& request, const std::string&) {
  const json::value* document = request.params.if_contains("Document");
  if (!document || !document->is_object()) return DocumentError("No chunk document.");
  const auto& doc = document->as_object();
  const json::value* token = Cell(doc, "FileToken");
  const json::value* data = Cell(doc, "Data");
  const auto number = Whole(Cell(doc, "CurrentChunkNum"));
  const auto total = Whole(Cell(doc, "TotalChunks"));
  const json::value* encoded = data && data->is_object() ? data->as_object().if_contains("=") : nullptr;
  if (!token || !token->is_string() || !encoded || !encoded->is_string() || !number || !total)
    return DocumentError("The chunk document lacks a cell.");
  support::Base64Decoded bytes = support::Base64Decode(encoded->as_string());
  if (bytes.error) return DocumentError("The chunk's data is not Base64.");
  if (auto error = files_.AppendChunk(std::string(token->as_string()), *number, *total, bytes.bytes))
    return DocumentError(*error);
  return Document({});
}

json::object DemoApp::QueueFileDownload(const DocRequest& request, const std::string&) {
  // The download URL's parts arrive lower-cased: the key column's name and the record key.
  if (request.Text("PKName") != "attachmentid") return DocumentError("Attachments are found by attachmentid.");
  std::optional<Attachment> attachment = files_.FindAttachment(request.Text("RecordPK"));
  // No FileToken cell: the server answers the browser 404.
  if (!attachment) return DocumentError("There is no such attachment.");
  return Document({{"FileToken"}}, json::array{json::array{files_.OfferAttachment(*attachment)}});
}

json::object DemoApp::FileDownloadChunk(const DocRequest& request, const std::string&) {
  const auto number = Whole(request.params.if_contains("ChunkNumber"));
  std::optional<DownloadChunk> chunk = files_.ReadChunk(request.Text("FileToken"), number.value_or(0));
  if (!chunk) return DocumentError("No such chunk.");
  json::object data{{"T>", "Byte[]"}, {"=", support::Base64Encode(chunk->bytes)}};
  return Document({{"TotalChunks", "Integer"}, {"Data", "Binary"}},
                  json::array{json::array{chunk->total_chunks, std::move(data)}});
}

json::object DemoApp::ReportTokens(const DocRequest& request, const std::string&) {
  auto report = reports_.find(request.Text("taskToken"));
  if (report == reports_.end()) return AppError("There is no such report.");
  // Fresh tokens per request: the server names its temporary files after them, so two requests never share.
  const std::string meta = files_.OfferBytes(report->second.meta, RandomGuid());
  const std::string data = files_.OfferBytes(report->second.data, RandomGuid());
  return Document({{"MetaFileToken"}, {"DataFileToken"}}, json::array{json::array{meta, data}});
}

json::object DemoApp::OidInfoRequest(const DocRequest& request, const std::string&) {
  // The server asks once per start (and again when a login finds no settings); RecordPK is this start's setup
  // key. The settings go to /oidinfo and /samlinfo from another thread, as the server reads them while it
  // waits for this answer.
  if (pusher_) pusher_->Push(request.Text("RecordPK"));
  return Document({});
}

json::object DemoApp::SignOnProviders(const DocRequest&, const std::string&) {
  json::array rows;
  if (signon_)
    for (const auto& p : signon_->providers) rows.push_back(json::array{p.key, p.kind, p.name});
  return Document({{"ProviderKey"}, {"Kind"}, {"Name"}}, std::move(rows));
}

json::object DemoApp::SignOnStart(const DocRequest& request, const std::string&) {
  const SignOnProvider* provider = logins_ ? logins_->Find(request.Text("providerKey")) : nullptr;
  if (!provider) return AppError("There is no such identity provider.");
  std::optional<SignOnLogins::Started> started = logins_->Start(*provider, request.Text("baseUrl"));
  if (!started) return AppError("The identity provider does not know this address of the server.");
  // The route the page opens with the blob as its "state".
  const char* route = provider->kind == "saml" ? "samlreq" : "oidreq";
  json::object doc = Document({{"Route"}, {"State"}}, json::array{json::array{route, started->blob}});
  // The cookie is set now, before the provider is reached, and names a session with no user until the
  // provider's result arrives for this blob.
  doc["CustomObject"] = json::object{{"SessionToken", started->session_token}};
  return doc;
}

json::object DemoApp::FinishSignOn(const std::string& kind, const std::string& blob, const std::string& user) {
  std::optional<std::string> token = logins_ ? logins_->Finish(blob, kind) : std::nullopt;
  const bool taken = token && FindUser(user);
  if (taken) OpenSession(*token, user);
  else std::cerr << "bx_demo_bt: " << kind << " login refused: " << (token ? "unknown user" : "unknown login")
                 << std::endl;
  // False makes the server show its error instead of sending the browser to the start page.
  json::object doc = Document({});
  doc["CustomObject"] = json::object{{"claimsReceived", taken}};
  return doc;
}

json::object DemoApp::OidLoginResult(const DocRequest& request, const std::string&) {
  // RecordPK is Base32 of {"claims": {"IDTokenClaims": {...}, "UserInfo": {...}, ...}, "error", "state"}; the
  // server has verified the ID token, so its subject names the user.
  std::optional<json::object> result = OpenSignOnResult(request.Text("RecordPK"));
  if (!result) return AppError("The login result is not Base32 JSON.");
  std::string user;
  if (const json::value* claims = result->if_contains("claims"); claims && claims->is_object())
    if (const json::value* id = claims->as_object().if_contains("IDTokenClaims"); id && id->is_object())
      user = Member(id->as_object(), "sub");
  // A provider's refusal or a failed user-info request arrives as error, with or without claims.
  if (!Member(*result, "error").empty()) user.clear();
  return FinishSignOn("openid", Member(*result, "state"), user);
}

json::object DemoApp::SAMLLoginResult(const DocRequest& request, const std::string&) {
  // RecordPK is Base32 of {"state", "providerPk", "inResponseTo", "nameID", "attributeStatements"}, read from
  // the part of the response the identity provider's signature covers.
  std::optional<json::object> result = OpenSignOnResult(request.Text("RecordPK"));
  if (!result) return AppError("The login result is not Base32 JSON.");
  return FinishSignOn("saml", Member(*result, "state"), Member(*result, "nameID"));
}

}  // namespace bx::demo
