/*
 * Runs LoadConfig against a temporary root folder and checks three results: the Settings it fills,
 * the message it returns and the lines it logs. A test prepares the settings file, or leaves it
 * missing or broken, calls Load, and then inspects the shared `loaded`. Two kinds of failure are
 * kept apart: a missing or wrongly typed field comes back as a message, while a file that cannot
 * be read or parsed returns none and leaves one tagged line in the standard log. Captured lines
 * pile up over the cases of a table unless Clear is called, so a check after a loop covers all its
 * cases.
 */
#include "bt/settings.hpp"

#include "fakes/log_capture.hpp"
#include "fakes/testkit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace bx::bt {
namespace {

namespace fs = std::filesystem;

// What the last Load read (the cases' checks read it without captures).
Settings loaded;

class SettingsTest : public ::testing::Test {
 protected:
  // `loaded` outlives the fixture, so without this reset a test would start with the values of the
  // one before it.
  void SetUp() override { loaded = Settings{}; }

  fs::path SettingsPath() const { return root_.path() / "res_admin" / "res_admin_settings.txt"; }
  // Replaces the whole file, so the cases of a table can call it again and again under the same
  // root.
  void WriteSettings(const std::string& content) {
    fs::create_directories(SettingsPath().parent_path());
    std::ofstream(SettingsPath(), std::ios::binary) << content;
  }
  // An empty result means that start-up may go on, not that a file was read: unreadable settings
  // give an empty result too.
  std::optional<std::string> Load() { return LoadConfig(root_.path().string(), loaded); }

  testkit::TempDir root_;
  testkit::LogCapture std_log_{testkit::Logs::Std};
  testkit::LogCapture debug_log_{testkit::Logs::Debug};
};

TEST_F(SettingsTest, NoFileWritesTheDefaultAndListensOnPlainHttp) {
  // Under this mask a plainly created file would end up as 0666 & ~077 = 0600. The 0644 expected
  // below therefore shows that the mode is set explicitly. The old mask is put back before the
  // first ASSERT, which could leave the function early.
  mode_t saved = ::umask(077);
  auto fatal = Load();
  ::umask(saved);
  ASSERT_FALSE(fatal) << *fatal;

  std::ifstream file(SettingsPath(), std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  // Compared byte for byte, so key order, the missing spaces and the absence of a final newline
  // all count.
  EXPECT_EQ(content.str(),
            R"({"locals":{"debug":false,"get_doc_url":"http://localhost:8000/getDocument",)"
            R"("max_cmd_poll_seconds":2,"use_unencrypted_http":true}})");
  EXPECT_EQ(fs::status(SettingsPath()).permissions(), fs::perms(0644));

  EXPECT_EQ(loaded.GetDocUrl, "http://localhost:8000/getDocument");
  EXPECT_FALSE(loaded.Debug);
  EXPECT_FALSE(loaded.Tls);
  EXPECT_EQ(loaded.ListenPort, ":8080");
  EXPECT_TRUE(std_log_.raw().empty()) << std_log_.raw_text();
  EXPECT_NE(debug_log_.raw_text().find("loading " + (root_.path() / "res_admin").string()), std::string::npos);
  EXPECT_NE(debug_log_.raw_text().find("cn5nlt19n1 Use unknown cipher suites setting not found or could not be "
                                   "loaded. This is probably normal: additional_cipher_suite not found"),
            std::string::npos);

  // An existing file is read, never replaced.
  WriteSettings(R"({"locals":{"get_doc_url":"https://bt:9000/getDocument","use_unencrypted_http":false}})");
  // This second Load writes into the same `loaded`, so Tls and ListenPort must change from the
  // plain HTTP values checked above.
  ASSERT_FALSE(Load());
  EXPECT_EQ(loaded.GetDocUrl, "https://bt:9000/getDocument");
  EXPECT_TRUE(loaded.Tls);
  EXPECT_EQ(loaded.ListenPort, ":443");
}

struct SettingsCase {
  const char* name;
  // An empty string means no further members; the loop then adds no comma.
  const char* locals;  // members of "locals" besides get_doc_url
  std::function<void()> check;
};

TEST_F(SettingsTest, Values) {
  // A port of 0, or one that is not a number, falls back to the scheme's default: 8080 for plain
  // HTTP, 443 for TLS. Fractions round half to even before that test, so 8080.5 gives 8080, 8081.5
  // gives 8082, and 0.4 becomes 0 and then 443. No range is enforced: 70000 and -1 are kept, and
  // 1e20 is written out in full digits.
  const SettingsCase cases[] = {
      {"defaults", "", [] {
         EXPECT_FALSE(loaded.Debug);
         // A file without use_unencrypted_http means TLS, unlike the default file that Load
         // writes, which sets the key to true.
         EXPECT_TRUE(loaded.Tls);
         EXPECT_EQ(loaded.ListenPort, ":443");
         EXPECT_EQ(loaded.BtInstanceId, "");
         EXPECT_FALSE(loaded.LogHeaders);
         EXPECT_FALSE(loaded.SkipBtCrtVerify);
         EXPECT_EQ(loaded.AddtlCipherSuite, "");
       }},
      {"unencrypted as a string", R"("use_unencrypted_http":"true")", [] {
         // Only a JSON boolean switches TLS off; the text "true" counts as not set.
         EXPECT_TRUE(loaded.Tls);
         EXPECT_EQ(loaded.ListenPort, ":443");
       }},
      {"port number", R"("use_unencrypted_http":true,"port":8443)", [] { EXPECT_EQ(loaded.ListenPort, ":8443"); }},
      {"port as a string", R"("use_unencrypted_http":true,"port":"8443")", [] { EXPECT_EQ(loaded.ListenPort, ":8080"); }},
      {"port 0", R"("use_unencrypted_http":true,"port":0)", [] { EXPECT_EQ(loaded.ListenPort, ":8080"); }},
      {"port 0 under TLS", R"("port":0)", [] { EXPECT_EQ(loaded.ListenPort, ":443"); }},
      {"port half to even down", R"("use_unencrypted_http":true,"port":8080.5)", [] { EXPECT_EQ(loaded.ListenPort, ":8080"); }},
      {"port half to even up", R"("port":8081.5)", [] { EXPECT_EQ(loaded.ListenPort, ":8082"); }},
      {"port rounding to 0", R"("port":0.4)", [] { EXPECT_EQ(loaded.ListenPort, ":443"); }},
      {"port too large kept as given", R"("port":70000)", [] { EXPECT_EQ(loaded.ListenPort, ":70000"); }},
      {"port negative kept as given", R"("port":-1)", [] { EXPECT_EQ(loaded.ListenPort, ":-1"); }},
      {"port beyond 64 bits not clamped", R"("port":1e20)", [] { EXPECT_EQ(loaded.ListenPort, ":100000000000000000000"); }},
      {"header log without path", R"("log_http_headers":true)", [] { EXPECT_FALSE(loaded.LogHeaders); }},
      {"header log with path", R"("log_http_headers":true,"header_log_path":"/var/h")", [] {
         // Header logging needs both the switch and a path that is a string.
         EXPECT_TRUE(loaded.LogHeaders);
         EXPECT_EQ(loaded.HeaderLogPath, "/var/h");
       }},
      {"header log path without the switch", R"("header_log_path":"/var/h")", [] {
         EXPECT_FALSE(loaded.LogHeaders);
         // Without the switch the path is not taken over at all. The previous case left "/var/h"
         // in `loaded`, so this also shows that Load clears old values.
         EXPECT_EQ(loaded.HeaderLogPath, "");
       }},
      {"header log switched off keeps path", R"("log_http_headers":false,"header_log_path":"/var/h")", [] {
         EXPECT_FALSE(loaded.LogHeaders);
         // A switch that is present but false still lets the path through, so its presence decides
         // about the path and its value about the logging.
         EXPECT_EQ(loaded.HeaderLogPath, "/var/h");
       }},
      {"header log path not a string", R"("log_http_headers":true,"header_log_path":5)", [] {
         EXPECT_FALSE(loaded.LogHeaders);
       }},
      {"typed keys ignore case, path keys do not", R"("BT_INSTANCE_ID":"id1","DEBUG":true,"Apache_File_Info":)"
                                                    R"({"CERT_FILE_PATH":"c.pem","key_file_path":"k.pem"})", [] {
         EXPECT_EQ(loaded.BtInstanceId, "id1");
         // DEBUG in capitals is not recognised, while BT_INSTANCE_ID and the certificate keys are
         // matched without regard to case.
         EXPECT_FALSE(loaded.Debug);
         EXPECT_EQ(loaded.CrtFile, "c.pem");
         EXPECT_EQ(loaded.KeyFile, "k.pem");
       }},
      {"exact key preferred", R"("bt_instance_id":"exact","Bt_Instance_Id":"folded")", [] {
         // With both spellings present the exact one wins, although the other comes later in the
         // file.
         EXPECT_EQ(loaded.BtInstanceId, "exact");
       }},
      {"null leaves typed fields empty", R"("bt_instance_id":null,"apache_file_info":null)", [] {
         // Null counts as absent for these fields, whereas a number in bt_instance_id is fatal.
         EXPECT_EQ(loaded.BtInstanceId, "");
         EXPECT_EQ(loaded.CrtFile, "");
       }},
      {"remaining keys", R"("debug":true,"skip_bt_cert_verify":true,"local_ca_cert_file_path":"ca.pem",)"
                         R"("additional_cipher_suite":"TLS_RSA_WITH_AES_128_GCM_SHA256")", [] {
         EXPECT_TRUE(loaded.Debug);
         EXPECT_TRUE(loaded.SkipBtCrtVerify);
         EXPECT_EQ(loaded.LocalCaCrtFile, "ca.pem");
         EXPECT_EQ(loaded.AddtlCipherSuite, "TLS_RSA_WITH_AES_128_GCM_SHA256");
       }},
      {"duplicate key takes the last value", R"("debug":true,"debug":false)", [] { EXPECT_FALSE(loaded.Debug); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string locals = R"("get_doc_url":"http://bt/getDocument")";
    if (*c.locals) locals += std::string(",") + c.locals;
    WriteSettings("{\"locals\":{" + locals + "}}");
    auto fatal = Load();
    ASSERT_FALSE(fatal) << *fatal;
    EXPECT_EQ(loaded.GetDocUrl, "http://bt/getDocument");
    c.check();
  }
  EXPECT_TRUE(std_log_.raw().empty()) << std_log_.raw_text();
  // The one case that sets a cipher suite is enough for this line to appear. The newline right
  // after the colon shows that the suite's name is not on the same line.
  EXPECT_NE(debug_log_.raw_text().find(" houdjkge4i Loaded additional cipher suite from settings file:\n"),
            std::string::npos)
      << debug_log_.raw_text();
}

TEST_F(SettingsTest, FatalErrorsNameTheCauseButNotTheContent) {
  struct Case {
    const char* name;
    const char* content;
    const char* reason;
  };
  // The messages give the field's path in lower case even where the file spells it
  // APACHE_FILE_INFO, and they name the JSON type found instead of its value.
  const Case cases[] = {
      {"no get_doc_url", R"({"locals":{"bt_instance_id":"s3cret"}})",
       "invalid settings: locals/get_doc_url: get_doc_url not found"},
      {"get_doc_url a number", R"({"locals":{"get_doc_url":1,"bt_instance_id":"s3cret"}})",
       "invalid settings: locals/get_doc_url: Value is not a string"},
      {"no locals", R"({"bt_instance_id":"s3cret"})",
       "invalid settings: locals/get_doc_url: locals is missing, not a map"},
      {"bt_instance_id a number", R"({"locals":{"get_doc_url":"u","bt_instance_id":12345,"x":"s3cret"}})",
       "invalid authentication or TLS configuration: cannot decode number into field locals.bt_instance_id of "
       "type string"},
      {"apache_file_info not an object", R"({"locals":{"get_doc_url":"u","APACHE_FILE_INFO":"s3cret"}})",
       "invalid authentication or TLS configuration: cannot decode string into field locals.apache_file_info of "
       "type object"},
      {"key_file_path a bool", R"({"locals":{"get_doc_url":"u","apache_file_info":{"key_file_path":true}}})",
       "invalid authentication or TLS configuration: cannot decode bool into field "
       "locals.apache_file_info.key_file_path of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.content);
    // Comparing the whole optional also fails when Load returns nothing, and it rules out any
    // extra text such as the secret in the message.
    EXPECT_EQ(Load(), std::optional<std::string>(c.reason));
  }
  EXPECT_EQ(std_log_.raw_text().find("s3cret"), std::string::npos);
  EXPECT_EQ(debug_log_.raw_text().find("s3cret"), std::string::npos);
  // The lookup's error goes to the debug log before start-up gives up.
  EXPECT_NE(debug_log_.raw_text().find(" get_doc_url not found\n"), std::string::npos) << debug_log_.raw_text();
  EXPECT_NE(debug_log_.raw_text().find(" Value is not a string\n"), std::string::npos) << debug_log_.raw_text();
}

TEST_F(SettingsTest, UnreadableSettingsAreLoggedAndLeaveTheInitialValues) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* tag;
  };
  const fs::path root = root_.path();
  const fs::path folder = root / "res_admin";
  const fs::path file = folder / "res_admin_settings.txt";
  auto write = [file](const char* content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  };
  // Each entry breaks a different step: making the folder, writing the default file, reading the
  // file, or parsing it. The text of "not JSON" lacks both closing braces, and "trailing text" is
  // a complete document followed by a second one.
  const Case cases[] = {
      {"folder blocked by a file", [&] { std::ofstream(folder) << "x"; }, "aarzrpdto0"},
      // Creating a file there fails even for root.
      {"default file not writable", [&] { fs::create_directory_symlink("/proc/self", folder); }, "zt04cf3fhr"},
      {"settings file is a folder", [&] { fs::create_directories(file); }, "nsqons4zkb"},
      {"not JSON", [&] { write(R"({"locals":{"get_doc_url":"u","bt_instance_id":"s3cret")"); }, "ksz43z70te"},
      {"trailing text", [&] { write(R"({"locals":{"get_doc_url":"u"}} {"bt_instance_id":"s3cret"})"); },
       "ksz43z70te"},
      {"not an object", [&] { write(R"(["s3cret"])"); }, "ksz43z70te"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes whatever the previous case left, be it a file, a folder or a link. For the link to
    // /proc/self only the link itself goes, since remove_all does not follow symbolic links.
    fs::remove_all(folder);
    c.prepare();
    // Needed for the count of exactly one line per case below.
    std_log_.Clear();
    loaded.Tls = true;  // must be put back to its initial value
    EXPECT_FALSE(Load());
    const std::vector<std::string> lines = std_log_.raw();
    ASSERT_EQ(lines.size(), 1u);
    // The spaces around the tag make it match as a whole word.
    EXPECT_NE(lines[0].find(std::string(" ") + c.tag + " "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("s3cret"), std::string::npos);
    EXPECT_FALSE(loaded.Tls);
    // Empty and not ":443": the port defaults apply only once a file has been parsed.
    EXPECT_EQ(loaded.ListenPort, "");
    EXPECT_EQ(loaded.GetDocUrl, "");
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace bx::bt
