// The settings file below res_admin and the process-wide settings it sets. Written once by LoadConfig
// before the listener exists, read by every request task without a lock afterwards.
#pragma once

#include <optional>
#include <string>

namespace bx::bt {

inline std::string GetDocUrl;
inline bool Debug = false;
inline bool Tls = false;
inline std::string BtInstanceId;
inline std::string CrtFile;
inline std::string KeyFile;
inline bool LogHeaders = false;
inline std::string HeaderLogPath;
inline std::string ListenPort;
inline bool SkipBtCrtVerify = false;
inline std::string LocalCaCrtFile;
inline std::string AddtlCipherSuite;

inline constexpr const char* kSettingsFolder = "res_admin";
inline constexpr const char* kSettingsFile = "res_admin_settings.txt";

// Puts every setting back to its initial value (texts empty, booleans false).
void ResetSettings();

// Reads the settings below rootDir/res_admin, writing the default file first when there is none. Starts from
// ResetSettings, so a failure leaves every setting at its initial value.
// Failures that leave the defaults in place are logged and give nullopt; a failure after which start-up
// cannot continue gives its reason (never the file's content).
std::optional<std::string> LoadConfig(const std::string& rootDir);

}  // namespace bx::bt
