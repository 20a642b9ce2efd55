/*
 * Builds the JSON of two upload requests, one announcing the file and one carrying a piece of it:
 * columns and a row make a document, which a parameter list wraps with the session token and the
 * requested document's name. ChunkRequestText builds the chunk envelope once through the same
 * helpers, finds where its serialized text holds the chunk number and the Data text, and cuts it
 * there. Write then joins those pieces around each chunk's number and Base64, so no tree is
 * serialized per chunk.
 */
#include "files/upload_docs.hpp"

#include "bt/envelope.hpp"
#include "support/base64.hpp"
#include "support/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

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
  // The totals are fixed at 1, which holds because both callers pass a single row.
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
  // Capped at the buffer's size: 10 bytes claimed of a 4-byte buffer encode 4.
  std::size_t used = std::min(bytes_used, buffer.size());
  return json::object{{"T>", "Byte[]"}, {"=", support::Base64Encode(std::string_view(buffer.data(), used))}};
}

// Cells carry no names, so this order must match mk_rows; the ChunkRequestText constructor also
// reaches the number and Data cells by index.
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

ChunkRequestText::ChunkRequestText(const json::object& o, std::string_view session_token,
                                   std::int64_t number_of_chunks, std::int64_t file_size,
                                   std::string_view file_token)
    : envelope_(*bt::Combine_oi(bt::Deep_copy(o), Chunk_param_list(session_token, 0, number_of_chunks, {}, 0,
                                                                   file_size, file_token))) {
  // The places are found where the writer's own text changes when the number or the Data text does, so
  // whatever "o" holds, the order of keys, escapes and numbers are the writer's.
  json::value with_number(envelope_);
  // Cell 0 is the chunk number. A 1 is as long as the 0 it replaces, so the text keeps its length;
  // a copy is changed because Envelope() must keep the 0.
  with_number.at_pointer("/o/i/params/Document/Rows/0/0") = 1;
  json::value with_data(envelope_);
  // Cell 2 is Data; one letter in its empty string makes the text exactly one character longer.
  with_data.at_pointer("/o/i/params/Document/Rows/0/2/=") = "A";
  const std::string text = support::WriteJson(json::value(envelope_));
  const std::string number_text = support::WriteJson(with_number);
  const std::string data_text = support::WriteJson(with_data);
  const auto differs = [&text](const std::string& other) {
    return static_cast<std::size_t>(std::mismatch(text.begin(), text.end(), other.begin(), other.end()).first -
                                    text.begin());
  };
  const std::size_t number_at = differs(number_text);
  // Between "" and "A" the first difference is the closing quote, so the Base64 belongs right
  // before this index.
  const std::size_t data_at = differs(data_text);
  // The cuts below rely on a one-character 0, an empty pair of quotes and the number standing
  // before Data. If the writer's format or the column order breaks that, construction fails
  // instead of Write producing a malformed request.
  if (number_text.size() != text.size() || data_text.size() != text.size() + 1 || number_at >= data_at ||
      text[number_at] != '0' || text[data_at - 1] != '"' || text[data_at] != '"')
    throw std::logic_error("the chunk request's text has no place for the chunk");
  before_number_ = text.substr(0, number_at);
  // The + 1 drops the placeholder 0; this piece ends with Data's opening quote.
  before_data_ = text.substr(number_at + 1, data_at - number_at - 1);
  after_data_ = text.substr(data_at);
}

// Changes no member and fills a string of its own, so Upload can call it for chunk N+1 while chunk
// N's request is in flight. Totals and file token are fixed in the pieces, so one instance serves
// one upload.
std::string ChunkRequestText::Write(std::int64_t chunk_number, std::span<const char> bytes) const {
  // A 64-bit integer needs at most 20 characters with its sign, so to_chars cannot run out of room
  // here.
  char number[24];
  const std::size_t number_size = static_cast<std::size_t>(
      std::to_chars(number, number + sizeof number, chunk_number).ptr - number);
  // Given its full size up front, because the raw pointer below would dangle if the string grew.
  std::string text(before_number_.size() + number_size + before_data_.size() +
                       support::Base64EncodedSize(bytes.size()) + after_data_.size(),
                   '\0');
  char* at = text.data();
  const auto put = [&at](const char* from, std::size_t size) {
    std::memcpy(at, from, size);
    at += size;
  };
  put(before_number_.data(), before_number_.size());
  put(number, number_size);
  put(before_data_.data(), before_data_.size());
  at += support::Base64EncodeTo(std::string_view(bytes.data(), bytes.size()), at);
  put(after_data_.data(), after_data_.size());
  text.resize(static_cast<std::size_t>(at - text.data()));
  return text;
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
  // The cells follow the order of mk_upload_cols.
  json::array row{file_token, file_size, document_id, file_name};
  return Document(mk_upload_cols(), json::array{std::move(row)});
}

json::object Upload_To_DB(std::string_view session_token, std::string_view file_token, std::int64_t file_size,
                          std::string_view document_id, std::string_view file_name) {
  return ParameterList(session_token, "File_Database_Store",
                       file_upload_db(file_token, file_size, document_id, file_name));
}

}  // namespace bx::files
