#include "bt/settings.hpp"

#include "bt/ezjson.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"

#include <boost/beast/core/string.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bx::bt {

namespace {

using bx::support::DebugLog;
using bx::support::StdLog;

std::string DefaultSettings() {
  boost::json::object locals;
  locals["debug"] = false;
  locals["get_doc_url"] = "http://localhost:8000/getDocument";
  locals["max_cmd_poll_seconds"] = 2;
  locals["use_unencrypted_http"] = true;
  boost::json::object settings;
  settings["locals"] = std::move(locals);
  return support::WriteJson(settings);
}

// Creates the file only when it is still absent, so an administrator's file is never overwritten. A file that
// could not be written completely is removed: left behind it would fail every later start.
std::optional<std::string> WriteDefaultSettings(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return std::nullopt;
    return "open " + path + ": " + std::strerror(errno);
  }
  // The mode is fixed whatever the process's umask.
  if (::fchmod(fd, 0644) != 0) {
    std::string error = "chmod " + path + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return error;
  }
  const std::string content = DefaultSettings();
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string error = "write " + path + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(path.c_str());
      return error;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    std::string error = "close " + path + ": " + std::strerror(errno);
    ::unlink(path.c_str());
    return error;
  }
  return std::nullopt;
}

// The member for a record field: the exact key if present, else the last key equal without regard to case.
const boost::json::value* FindField(const boost::json::object& object, std::string_view name) {
  if (const auto* exact = object.if_contains(name)) return exact;
  const boost::json::value* found = nullptr;
  for (const auto& member : object) {
    if (boost::beast::iequals(member.key(), name)) found = &member.value();
  }
  return found;
}

const char* JsonKind(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

std::string TypeError(const boost::json::value& value, std::string_view field, std::string_view type) {
  return std::string("cannot decode ") + JsonKind(value) + " into field " + std::string(field) + " of type " +
         std::string(type);
}

// Decoding into a typed record: a missing member or a JSON null leaves the field empty, a value of another type
// is an error. The error names the field and the types, never the value.
std::optional<std::string> DecodeString(const boost::json::object& object, std::string_view name,
                                        std::string_view field, std::string& out) {
  const boost::json::value* value = FindField(object, name);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) return TypeError(*value, field, "string");
  out = value->get_string();
  return std::nullopt;
}

// The record's members that hold an object; nullptr when missing or null.
std::optional<std::string> DecodeObject(const boost::json::object& object, std::string_view name,
                                        std::string_view field, const boost::json::object*& out) {
  out = nullptr;
  const boost::json::value* value = FindField(object, name);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_object()) return TypeError(*value, field, "object");
  out = &value->get_object();
  return std::nullopt;
}

struct AuthTlsRecord {
  std::string bt_instance_id;
  std::string cert_file_path;
  std::string key_file_path;
};

std::optional<std::string> DecodeAuthTls(const boost::json::object& settings, AuthTlsRecord& record) {
  const boost::json::object* locals = nullptr;
  if (auto error = DecodeObject(settings, "locals", "locals", locals)) return error;
  if (!locals) return std::nullopt;
  if (auto error = DecodeString(*locals, "bt_instance_id", "locals.bt_instance_id", record.bt_instance_id)) {
    return error;
  }
  const boost::json::object* apache = nullptr;
  if (auto error = DecodeObject(*locals, "apache_file_info", "locals.apache_file_info", apache)) return error;
  if (!apache) return std::nullopt;
  if (auto error = DecodeString(*apache, "cert_file_path", "locals.apache_file_info.cert_file_path",
                                record.cert_file_path)) {
    return error;
  }
  return DecodeString(*apache, "key_file_path", "locals.apache_file_info.key_file_path", record.key_file_path);
}

std::string ListenAddress(const boost::json::object& settings, bool tls) {
  auto port = ezjson::KnownInt64(settings, "locals/port");
  if (port.ok()) {
    if (port.value != 0) return std::string(":").append(std::to_string(port.value));
  } else if (auto raw = ezjson::getInterface(settings, "locals/port"); raw.ok()) {
    // A number beyond 64 bits keeps its own digits rather than a clamped value; the listener then fails to
    // bind and says so.
    if (auto text = ezjson::RoundedNumberText(*raw.value)) return std::string(":").append(*text);
  }
  return tls ? ":443" : ":8080";
}

}  // namespace

std::optional<std::string> LoadConfig(const std::string& rootDir, Settings& out) {
  out = Settings{};

  const std::string folder = (std::filesystem::path(rootDir) / kSettingsFolder).string();
  DebugLog().Println("loading", folder);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    StdLog().Println("aarzrpdto0", "mkdir " + folder + ": " + ec.message());
    return std::nullopt;
  }

  const std::string path = (std::filesystem::path(folder) / kSettingsFile).string();
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
    if (auto error = WriteDefaultSettings(path)) {
      StdLog().Println("zt04cf3fhr", *error);
      return std::nullopt;
    }
  }

  // The content never reaches a log: it holds the business-tier instance id.
  auto content = ezjson::ReadFile(path);
  if (!content.ok()) {
    StdLog().Println("nsqons4zkb", *content.error);
    return std::nullopt;
  }
  auto decoded = ezjson::Decode(content.value);
  if (!decoded.ok()) {
    StdLog().Println("ksz43z70te", *decoded.error);
    return std::nullopt;
  }
  const boost::json::object& settings = *decoded.value;

  auto get_doc_url = ezjson::KnownString(settings, "locals/get_doc_url");
  out.GetDocUrl = get_doc_url.value;
  if (!get_doc_url.ok()) {
    DebugLog().Println(*get_doc_url.error);
    return "invalid settings: locals/get_doc_url: " + *get_doc_url.error;
  }

  out.Debug = ezjson::KnownBool(settings, "locals/debug").value;

  auto unencrypted = ezjson::KnownBool(settings, "locals/use_unencrypted_http");
  out.Tls = !unencrypted.ok() || !unencrypted.value;

  AuthTlsRecord record;
  if (auto error = DecodeAuthTls(settings, record)) {
    return "invalid authentication or TLS configuration: " + *error;
  }
  out.BtInstanceId = record.bt_instance_id;
  out.CrtFile = record.cert_file_path;
  out.KeyFile = record.key_file_path;

  if (auto log_headers = ezjson::KnownBool(settings, "locals/log_http_headers"); log_headers.ok()) {
    out.LogHeaders = log_headers.value;
    auto header_log_path = ezjson::KnownString(settings, "locals/header_log_path");
    if (header_log_path.ok()) {
      out.HeaderLogPath = header_log_path.value;
    } else {
      out.LogHeaders = false;
    }
  }

  out.ListenPort = ListenAddress(settings, out.Tls);

  out.SkipBtCrtVerify = ezjson::KnownBool(settings, "locals/skip_bt_cert_verify").value;
  out.LocalCaCrtFile = ezjson::KnownString(settings, "locals/local_ca_cert_file_path").value;

  auto cipher_suite = ezjson::KnownString(settings, "locals/additional_cipher_suite");
  if (!cipher_suite.ok()) {
    DebugLog().Println(
        "cn5nlt19n1 Use unknown cipher suites setting not found or could not be loaded. This is probably normal:",
        *cipher_suite.error);
  } else {
    out.AddtlCipherSuite = cipher_suite.value;
    DebugLog().Println("houdjkge4i Loaded additional cipher suite from settings file:");
  }

  out.GrantStoreUrl = ezjson::KnownString(settings, "locals/grant_store_url").value;
  out.GrantStorePasswordFile = ezjson::KnownString(settings, "locals/grant_store_password_file").value;
  out.SignonKeyFile = ezjson::KnownString(settings, "locals/signon_key_file").value;
  out.AdminListen = ezjson::KnownString(settings, "locals/admin_listen").value;
  return std::nullopt;
}

}  // namespace bx::bt
