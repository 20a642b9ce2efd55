// The documents of an upload: the store request that announces the file and the chunk request that carries
// one piece of it, each a parameter list whose Document is a one-row jDocument. Pure builders.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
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

// The store document's four column descriptors.
boost::json::array mk_upload_cols();
boost::json::object file_upload_db(std::string_view file_token, std::int64_t file_size, std::string_view document_id,
                                   std::string_view file_name);
// requestedDocumentID "File_Database_Store".
boost::json::object Upload_To_DB(std::string_view session_token, std::string_view file_token, std::int64_t file_size,
                                 std::string_view document_id, std::string_view file_name);

}  // namespace bx::files
