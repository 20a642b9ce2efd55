#include "files/upload_docs.hpp"

#include "support/base64.hpp"

#include <algorithm>

namespace bx::files {

namespace json = boost::json;

namespace {

json::object Column(std::string_view description, std::string_view name, std::string_view data_type) {
  return json::object{
      {"T>", "jColumnInfo"},
      {"columnDescription", description},
      {"columnName", name},
      {"dataType", data_type},
      {"isPrimaryKey", false},
      {"columnSortDirection", 0},
      {"maxLength", -1},
      {"editable", true},
      {"displayable", true},
      {"required", false},
      {"PasswordField", false},
  };
}

// The members both documents share; Columns and Rows are the caller's.
json::object Document(json::array columns, json::array rows) {
  return json::object{
      {"T>", "jDocument"}, {"currentPage", 1},         {"totalPages", 1},     {"totalRecords", 1},
      {"Complete", true},  {"Success", true},          {"Columns", std::move(columns)},
      {"Rows", std::move(rows)},
  };
}

json::object ParameterList(std::string_view session_token, std::string_view document_id, json::object document) {
  return json::object{
      {"T>", "jParameterList"},
      {"params",
       json::object{
           {"sessionToken", session_token},
           {"requestedDocumentID", document_id},
           {"Document", std::move(document)},
       }},
  };
}

}  // namespace

json::object mk_byte_data(std::span<const char> buffer, std::size_t bytes_used) {
  std::size_t used = std::min(bytes_used, buffer.size());
  return json::object{{"T>", "Byte[]"}, {"=", support::Base64Encode(std::string_view(buffer.data(), used))}};
}

json::array mk_cols() {
  return json::array{
      Column("Current Chunk", "CurrentChunkNum", "Integer"), Column("Total Chunks", "TotalChunks", "Integer"),
      Column("Data", "Data", "Binary"),                      Column("File Token", "FileToken", "String"),
      Column("Total File Size", "FileSize", "Integer"),
  };
}

json::array mk_rows(std::int64_t chunk_number, std::int64_t number_of_chunks, std::span<const char> buffer,
                    std::size_t bytes_used, std::string_view file_token, std::int64_t file_size) {
  json::array row{chunk_number, number_of_chunks, mk_byte_data(buffer, bytes_used), file_token, file_size};
  return json::array{std::move(row)};
}

json::object file_chunk_doc(std::int64_t chunk_number, std::int64_t number_of_chunks, std::span<const char> buffer,
                            std::size_t bytes_used, std::string_view file_token, std::int64_t file_size) {
  return Document(mk_cols(), mk_rows(chunk_number, number_of_chunks, buffer, bytes_used, file_token, file_size));
}

json::object Chunk_param_list(std::string_view session_token, std::int64_t chunk_number,
                              std::int64_t number_of_chunks, std::span<const char> buffer, std::size_t bytes_used,
                              std::int64_t file_size, std::string_view file_token) {
  return ParameterList(session_token, "FILE_Upload_Chunk",
                       file_chunk_doc(chunk_number, number_of_chunks, buffer, bytes_used, file_token, file_size));
}

json::array mk_upload_cols() {
  return json::array{
      Column("File Token", "FileToken", "String"),
      Column("Total File Size", "FileSize", "Integer"),
      Column("Document ID", "docID", "String"),
      Column("File Name", "FileName", "String"),
  };
}

json::object file_upload_db(std::string_view file_token, std::int64_t file_size, std::string_view document_id,
                            std::string_view file_name) {
  json::array row{file_token, file_size, document_id, file_name};
  return Document(mk_upload_cols(), json::array{std::move(row)});
}

json::object Upload_To_DB(std::string_view session_token, std::string_view file_token, std::int64_t file_size,
                          std::string_view document_id, std::string_view file_name) {
  return ParameterList(session_token, "File_Database_Store",
                       file_upload_db(file_token, file_size, document_id, file_name));
}

}  // namespace bx::files
