// The documents of an upload: the store request that announces the file and the chunk request that carries
// one piece of it, each a parameter list whose Document is a one-row jDocument. Pure builders.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace bx::files {

// {"T>": "Byte[]", "=": Base64 of buffer[0, bytes_used)}.
boost::json::object mk_byte_data(std::span<const char> buffer, std::size_t bytes_used);

// The chunk document's five column descriptors.
boost::json::array mk_cols();
// The chunk document's Rows: one row, its cells in column order.
boost::json::array mk_rows(std::int64_t chunk_number, std::int64_t number_of_chunks, std::span<const char> buffer,
                           std::size_t bytes_used, std::string_view file_token, std::int64_t file_size);
boost::json::object file_chunk_doc(std::int64_t chunk_number, std::int64_t number_of_chunks,
                                   std::span<const char> buffer, std::size_t bytes_used,
                                   std::string_view file_token, std::int64_t file_size);
// requestedDocumentID "FILE_Upload_Chunk".
boost::json::object Chunk_param_list(std::string_view session_token, std::int64_t chunk_number,
                                     std::int64_t number_of_chunks, std::span<const char> buffer,
                                     std::size_t bytes_used, std::int64_t file_size, std::string_view file_token);

// The chunk requests of one upload as the text the document request would write for
// Combine_oi(o, Chunk_param_list(...)), made without a tree: the text is written once with chunk number 0 and
// an empty Data text, and each chunk's number and Base64 go straight into their places in it.
class ChunkRequestText {
 public:
  ChunkRequestText(const boost::json::object& o, std::string_view session_token, std::int64_t number_of_chunks,
                   std::int64_t file_size, std::string_view file_token);

  // That envelope with chunk number 0 and an empty Data text: what the form check of each request reads.
  const boost::json::object& Envelope() const { return envelope_; }
  std::string Write(std::int64_t chunk_number, std::span<const char> bytes) const;

 private:
  boost::json::object envelope_;
  std::string before_number_;  // the text up to the chunk number
  std::string before_data_;    // from after the number to the Data text
  std::string after_data_;     // from the Data text's closing quote on
};

// The store document's four column descriptors.
boost::json::array mk_upload_cols();
boost::json::object file_upload_db(std::string_view file_token, std::int64_t file_size, std::string_view document_id,
                                   std::string_view file_name);
// requestedDocumentID "File_Database_Store".
boost::json::object Upload_To_DB(std::string_view session_token, std::string_view file_token, std::int64_t file_size,
                                 std::string_view document_id, std::string_view file_name);

}  // namespace bx::files
