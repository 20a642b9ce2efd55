// Chunked upload: the browser posts one multipart request (the "file_data" envelope, then the file), and the
// file goes to the business tier in numbered chunks, one document request at a time, never held whole.
#pragma once

#include "bt/state.hpp"
#include "http/message.hpp"
#include "http/multipart.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bx::files {

namespace asio = boost::asio;

// The business tier collects files in pieces of this size.
inline constexpr std::size_t kUploadChunkSize = 204800;
// Tag of the handler's catch-all, for a failure that nothing else answered.
inline constexpr std::string_view kUploadCatchAllTag = "u3vq8kzw0e";

asio::awaitable<void> Aj_handle_upload(http::Request& req, http::Response& resp);

struct FileInfo {
  std::int64_t size = 0;
  std::string file_token;
  std::string upload_id;
  std::string doc_id;
  bool ok = false;
  boost::json::object error;  // the error object when not ok
};
// The "i" of the "file_data" envelope: size (decimal text), additional_params with FileToken, UploadID, DocID.
FileInfo get_file_info(const boost::json::object& i);

// Backslashes as slashes, then what follows the last slash and a drive letter's colon.
std::string BaseName(std::string_view file_name);
// A byte below 0x20 or DEL: such a name is refused.
bool HasControlByte(std::string_view name);
// After the last "." of the base name, in upper case (ASCII letters); empty without a ".".
std::string Extension(std::string_view base_name);
// Chunks for a declared size: rounded up, 0 for 0.
std::int64_t NumberOfChunks(std::int64_t size);

// Asks the business tier ("AllowedFileTypes") whether the file's extension may be uploaded for upload_id.
asio::awaitable<bool> IsAllowedFileType(const bt::BtState& state, std::string session_token, std::string upload_id,
                                        boost::json::object o, std::string file_name);

struct FilledBuffer {
  std::vector<char> buffer;  // of the size asked for
  std::size_t count = 0;     // bytes read into it
  // The last read's error: none when the buffer was filled, http::MultipartError::end_of_part at the part's end.
  boost::system::error_code error;
};
// Reads the current part until the buffer is full, the part ends or a read fails.
asio::awaitable<FilledBuffer> Fill_buff(http::MultipartReader& part, std::size_t size);
// The same into a buffer handed on for reuse, filled to its size.
asio::awaitable<FilledBuffer> Fill_buff(http::MultipartReader& part, std::vector<char> buffer);

}  // namespace bx::files
