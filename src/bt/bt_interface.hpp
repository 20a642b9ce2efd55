// The contract with the business tier: which documents the system asks for by name and what it relies on
// in each answer. Code that reads an answer names its document and members through these constants.
//
// Transport: every document request is an HTTP POST of an o/i envelope, content type "application/json",
// to GetDocUrl; the answer is an o/i envelope whose "i" is a jDocument reply. The HTTP status of an answer
// is not looked at, except for "SAMLLoginResult". Nothing else about the business tier is assumed: any
// server that answers these documents with the members below, and pushes provider settings after
// "OidInfoRequest", serves the system.
//
// | requestedDocumentID           | what the system relies on in the answer                        | read by          |
// |-------------------------------|----------------------------------------------------------------|------------------|
// | any, named by the browser     | CustomObject member SessionToken when a new session starts;    | gateway relay    |
// |                               | everything else goes to the browser as it came                 |                  |
// | "AllowedFileTypes"            | row 0, string cell AllowedTypes: extensions separated by ";"   | files upload     |
// | "File_Database_Store"         | nothing                                                        | files upload     |
// | "FILE_Upload_Chunk"           | a string documentError means the chunk failed                  | files upload     |
// | "Queue_File_Download"         | row 0, string cell FileToken                                   | files download   |
// | "FILE_Download_Chunk"         | row 0, integer cell TotalChunks and object cell Data           | files download   |
// |                               | (bytes in Base64 under "=")                                    |                  |
// | "ReportMetaTokenAndDataToken" | one row per report, string cells MetaFileToken and             | report handler   |
// |                               | DataFileToken: GUIDs naming files for "FILE_Download_Chunk"    |                  |
// | "VerifyJWT"                   | row 0, string cell SessionToken: a session for the checked     | OAuth2 endpoint  |
// |                               | client assertion                                               |                  |
// | "OidInfoRequest"              | nothing; the business tier then pushes provider settings to    | setup request    |
// |                               | /oidinfo and /samlinfo (query parameter info, a sealed blob    |                  |
// |                               | whose RecordPk equals the setup key sent with this document)   |                  |
// | "OidLoginResult"              | CustomObject member claimsReceived true                        | OpenID Connect   |
// | "SAMLLoginResult"             | a 2xx status and CustomObject member claimsReceived true       | SAML             |
// | "OIDCLogout"                  | nothing                                                        | OpenID Connect   |
//
// Also from the business tier, through the browser: the login state blobs brought to /oidreq and /samlreq,
// sealed in the sign-on state format.
#pragma once

#include <string_view>

namespace bx::bt {

inline constexpr std::string_view kDocumentContentType = "application/json";

// Document ids.
inline constexpr std::string_view kDocAllowedFileTypes = "AllowedFileTypes";
inline constexpr std::string_view kDocFileDatabaseStore = "File_Database_Store";
inline constexpr std::string_view kDocFileUploadChunk = "FILE_Upload_Chunk";
inline constexpr std::string_view kDocQueueFileDownload = "Queue_File_Download";
inline constexpr std::string_view kDocFileDownloadChunk = "FILE_Download_Chunk";
inline constexpr std::string_view kDocReportTokens = "ReportMetaTokenAndDataToken";
inline constexpr std::string_view kDocVerifyJwt = "VerifyJWT";
inline constexpr std::string_view kDocOidInfoRequest = "OidInfoRequest";
inline constexpr std::string_view kDocOidLoginResult = "OidLoginResult";
inline constexpr std::string_view kDocSamlLoginResult = "SAMLLoginResult";
inline constexpr std::string_view kDocOidcLogout = "OIDCLogout";

// Members of answers that the system reads.
inline constexpr std::string_view kCustomObject = "CustomObject";
inline constexpr std::string_view kDocumentError = "documentError";
inline constexpr std::string_view kSessionTokenMember = "SessionToken";   // in CustomObject, and VerifyJWT's cell
inline constexpr std::string_view kClaimsReceived = "claimsReceived";     // in CustomObject
inline constexpr std::string_view kCellAllowedTypes = "AllowedTypes";
inline constexpr std::string_view kCellFileToken = "FileToken";
inline constexpr std::string_view kCellTotalChunks = "TotalChunks";
inline constexpr std::string_view kCellData = "Data";
inline constexpr std::string_view kBinaryBytes = "=";                     // Base64 member of a binary cell
inline constexpr std::string_view kCellMetaFileToken = "MetaFileToken";
inline constexpr std::string_view kCellDataFileToken = "DataFileToken";
inline constexpr char kAllowedTypesSeparator = ';';

// Page ids of documents sent without a page of the browser application.
inline constexpr std::string_view kPageOidcLogout = "oidc-logout";

}  // namespace bx::bt
