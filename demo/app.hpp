// The demonstration business tier: a small client-records application that answers the documents the
// server sends (attachments, reports, the setup request) and those the sample browser application names
// (sign-in, the client list, one client's details). One object per process; its methods run on the HTTP
// server's one thread, one request at a time.
#pragma once

#include "files.hpp"
#include "jdoc.hpp"
#include "reports.hpp"
#include "signon.hpp"

#include <boost/json/array.hpp>

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace bx::demo {

// Sessions beyond this push out the oldest: every sign-in makes one, and a session is never ended by time.
inline constexpr std::size_t kMaxSessions = 1000;

class DemoApp {
 public:
  // data_folder holds users.json, clients.json and the report layouts; files_folder is the demonstration's own.
  // Without a sign-on configuration the page offers no single sign-on.
  DemoApp(const std::filesystem::path& data_folder, const std::filesystem::path& files_folder,
          std::optional<SignOnConfig> signon = std::nullopt);

  // The reply body (an o/i envelope) to one posted envelope.
  std::string Answer(const boost::json::value& envelope);

 private:
  using Handler = json::object (DemoApp::*)(const DocRequest&, const std::string& user);

  json::object SignIn(const DocRequest& request, const std::string& user);
  json::object WhoAmI(const DocRequest& request, const std::string& user);
  json::object SignOut(const DocRequest& request, const std::string& user);
  json::object ClientList(const DocRequest& request, const std::string& user);
  json::object ClientDetails(const DocRequest& request, const std::string& user);
  json::object ClientAttachments(const DocRequest& request, const std::string& user);
  json::object DeleteAttachment(const DocRequest& request, const std::string& user);
  json::object StartUpload(const DocRequest& request, const std::string& user);
  json::object AllowedFileTypes(const DocRequest& request, const std::string& user);
  json::object FileDatabaseStore(const DocRequest& request, const std::string& user);
  json::object FileUploadChunk(const DocRequest& request, const std::string& user);
  json::object QueueFileDownload(const DocRequest& request, const std::string& user);
  json::object FileDownloadChunk(const DocRequest& request, const std::string& user);
  json::object ReportTokens(const DocRequest& request, const std::string& user);
  json::object OidInfoRequest(const DocRequest& request, const std::string& user);
  json::object SignOnProviders(const DocRequest& request, const std::string& user);
  json::object SignOnStart(const DocRequest& request, const std::string& user);
  json::object OidLoginResult(const DocRequest& request, const std::string& user);
  json::object SAMLLoginResult(const DocRequest& request, const std::string& user);

  // The session of this token now belongs to the user (a new one, or one waiting for its sign-on).
  void OpenSession(const std::string& token, const std::string& user);
  // The result of a provider's login: the waiting session of its blob gets the named user, when there is one.
  json::object FinishSignOn(const std::string& kind, const std::string& blob, const std::string& user);

  const json::object* FindClient(const std::string& id) const;
  const json::object* FindUser(const std::string& name) const;

  boost::json::array users_;
  boost::json::array clients_;
  std::map<std::string, ReportFiles> reports_;
  FileStore files_;
  std::map<std::string, std::string> sessions_;  // session token -> user name
  std::deque<std::string> session_order_;
  std::optional<SignOnConfig> signon_;
  std::optional<SignOnLogins> logins_;
  std::unique_ptr<SettingsPusher> pusher_;  // last: its thread reads signon_
};

}  // namespace bx::demo
