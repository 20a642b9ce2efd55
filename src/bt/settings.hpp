// The settings file below res_admin and the settings it holds. LoadConfig fills them once per start, before the
// listener exists; every request task of that start reads them without a lock afterwards.
#pragma once

#include <optional>
#include <string>

namespace bx::bt {

struct Settings {
  std::string GetDocUrl;
  bool Debug = false;
  bool Tls = false;
  std::string BtInstanceId;
  std::string CrtFile;
  std::string KeyFile;
  bool LogHeaders = false;
  std::string HeaderLogPath;
  std::string ListenPort;
  bool SkipBtCrtVerify = false;
  std::string LocalCaCrtFile;
  std::string AddtlCipherSuite;
  // Several servers behind one load balancer; each empty when missing, which is one server on its own.
  std::string GrantStoreUrl;           // "grant_store_url": redis://host:port/db
  std::string GrantStorePasswordFile;  // "grant_store_password_file"
  std::string SignonKeyFile;           // "signon_key_file": the secret every node derives its sign-on keys from
  std::string AdminListen;             // "admin_listen": health and metrics, e.g. "127.0.0.1:9090"
};

inline constexpr const char* kSettingsFolder = "res_admin";
inline constexpr const char* kSettingsFile = "res_admin_settings.txt";

// Reads the settings below rootDir/res_admin into `settings`, writing the default file first when there is
// none. Starts from the initial values (texts empty, booleans false), so a failure leaves them in place.
// Failures that leave the defaults in place are logged and give nullopt; a failure after which start-up
// cannot continue gives its reason (never the file's content).
std::optional<std::string> LoadConfig(const std::string& rootDir, Settings& settings);

}  // namespace bx::bt
