// The CSV reader of the report data files: RFC 4180 with the report format's own rules, read from a descriptor
// through one fixed buffer, one record at a time, so a data file of any length costs the same memory.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace bx::support {

namespace csv_detail {

struct StopTable {
  bool stop[256] = {};
};

constexpr StopTable Stops(std::string_view bytes) {
  StopTable table;
  for (char c : bytes) table.stop[static_cast<unsigned char>(c)] = true;
  return table;
}

// The bytes that end a run of plain data: in an unquoted field, and inside quotes.
inline constexpr StopTable kUnquotedStops = Stops(",\n\r\"");
inline constexpr StopTable kQuotedStops = Stops("\"\n\r");

}  // namespace csv_detail

class CsvReader {
 public:
  // Big enough that a read call moves a few pages of a disk file at once, small enough to keep per request.
  static constexpr std::size_t kBufferBytes = 64 * 1024;

  enum class Result { kRecord, kEnd, kError };

  // Reads `fd` (not owned) from its current offset. A record of more than max_record_bytes raw bytes, line
  // ends and separators counted, is an error, so one record's memory is bounded.
  CsvReader(int fd, std::size_t max_record_bytes)
      : fd_(fd), max_record_bytes_(max_record_bytes), buffer_(new char[kBufferBytes]) {}

  // The next record into `record` (its strings are reused). kEnd at the end of the file; after kError every
  // later call gives kError again with the same Error().
  Result Read(std::vector<std::string>& record) {
    if (!error_.empty()) return Result::kError;
    std::size_t count = 0;
    record_bytes_ = 0;
    // Blank lines outside quotes are skipped; a CR before the LF makes no difference.
    for (;;) {
      int c = Peek();
      if (c == kReadFailed) return Failed();
      if (c == kEof) return Result::kEnd;
      if (c == '\n') {
        Take();
        ++line_;
        continue;
      }
      if (c == '\r') {
        Take();
        int next = Peek();
        if (next == kReadFailed) return Failed();
        if (next == kEof) return Result::kEnd;
        if (next == '\n') {
          Take();
          ++line_;
          continue;
        }
        // A lone CR is data: the record starts with it.
        record_line_ = line_;
        Field(record, count).assign(1, '\r');
        column_ = 1;
        if (!Count(1)) return Result::kError;
        return ReadRest(record, count, /*in_field=*/true);
      }
      break;
    }
    record_line_ = line_;
    column_ = 0;
    return ReadRest(record, count, /*in_field=*/false);
  }

  const std::string& Error() const { return error_; }
  // The physical line (from 1) that the next read starts on.
  std::size_t Line() const { return line_; }

 private:
  static constexpr int kEof = -1;
  static constexpr int kReadFailed = -2;


  int Peek() {
    if (pos_ == end_) {
      if (eof_) return kEof;
      ssize_t got;
      do {
        got = ::read(fd_, buffer_.get(), kBufferBytes);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        read_errno_ = errno;
        return kReadFailed;
      }
      if (got == 0) {
        eof_ = true;
        return kEof;
      }
      pos_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
    return static_cast<unsigned char>(buffer_[pos_]);
  }
  void Take() { ++pos_; }

  // Moves the buffered bytes up to the next one that `stops` marks into `field` at once: a byte at a time
  // was most of a large report's reading. Counts them like single bytes; false past the record limit.
  bool TakeRun(std::string& field, const csv_detail::StopTable& stops) {
    const char* const begin = buffer_.get() + pos_;
    const char* const end = buffer_.get() + end_;
    const char* at = begin;
    while (at != end && !stops.stop[static_cast<unsigned char>(*at)]) ++at;
    const auto run = static_cast<std::size_t>(at - begin);
    if (run == 0) return true;
    if (!Count(run)) return false;
    field.append(begin, run);
    pos_ += run;
    column_ += run;
    return true;
  }

  Result Failed() {
    error_ = "read error on line " + std::to_string(line_) + ": " + std::strerror(read_errno_);
    return Result::kError;
  }
  Result Fail(std::string kind, std::size_t line) {
    error_ = "record on line " + std::to_string(line) + ": " + kind;
    return Result::kError;
  }
  Result FailAt(std::string kind) {
    error_ = "parse error on line " + std::to_string(line_) + ", column " + std::to_string(column_) + ": " + kind;
    return Result::kError;
  }

  bool Count(std::size_t bytes) {
    record_bytes_ += bytes;
    if (record_bytes_ > max_record_bytes_) {
      error_ = "record on line " + std::to_string(record_line_) + ": longer than " +
               std::to_string(max_record_bytes_) + " bytes";
      return false;
    }
    return true;
  }

  static std::string& Field(std::vector<std::string>& record, std::size_t index) {
    if (record.size() <= index) record.resize(index + 1);
    return record[index];
  }

  // Reads fields until the record's end. With in_field, field `count` has begun unquoted.
  Result ReadRest(std::vector<std::string>& record, std::size_t count, bool in_field) {
    for (;;) {
      // The start of a field (unless one is already under way).
      if (!in_field) {
        Field(record, count).clear();
        int c = Peek();
        if (c == kReadFailed) return Failed();
        if (c == '"') {
          Take();
          ++column_;
          if (!Count(1)) return Result::kError;
          Result quoted = ReadQuoted(Field(record, count));
          if (quoted == Result::kError) return quoted;
          // ReadQuoted stops before the byte that follows the closing quote.
          c = Peek();
          if (c == kReadFailed) return Failed();
          if (c == ',') {
            Take();
            ++column_;
            if (!Count(1)) return Result::kError;
            ++count;
            continue;
          }
          ++count;
          if (c == kEof) return Finish(record, count);
          if (c == '\n') {
            Take();
            ++line_;
            return Finish(record, count);
          }
          if (c == '\r') {
            Take();
            int next = Peek();
            if (next == kReadFailed) return Failed();
            if (next == kEof) return Finish(record, count);
            if (next == '\n') {
              Take();
              ++line_;
              return Finish(record, count);
            }
          }
          ++column_;
          return FailAt("extraneous or missing \" in quoted-field");
        }
      }
      in_field = false;
      // An unquoted field runs to a comma or the line's end.
      std::string& field = Field(record, count);
      for (;;) {
        if (!TakeRun(field, csv_detail::kUnquotedStops)) return Result::kError;
        int c = Peek();
        if (c == kReadFailed) return Failed();
        if (c == kEof) {
          ++count;
          return Finish(record, count);
        }
        Take();
        ++column_;
        if (!Count(1)) return Result::kError;
        if (c == ',') {
          ++count;
          break;
        }
        if (c == '\n') {
          ++line_;
          ++count;
          return Finish(record, count);
        }
        if (c == '"') return FailAt("bare \" in non-quoted-field");
        if (c == '\r') {
          int next = Peek();
          if (next == kReadFailed) return Failed();
          if (next == kEof) continue;
          if (next == '\n') continue;  // dropped; the LF ends the record next round
        }
        field.push_back(static_cast<char>(c));
      }
      // After a comma a field always follows, empty at the line's end.
    }
  }

  // The body of a quoted field after its opening quote, up to and including the closing quote.
  Result ReadQuoted(std::string& field) {
    for (;;) {
      if (!TakeRun(field, csv_detail::kQuotedStops)) return Result::kError;
      int c = Peek();
      if (c == kReadFailed) return Failed();
      if (c == kEof) return FailAt("extraneous or missing \" in quoted-field");
      Take();
      ++column_;
      if (!Count(1)) return Result::kError;
      if (c == '"') {
        int next = Peek();
        if (next == kReadFailed) return Failed();
        if (next == '"') {
          Take();
          ++column_;
          if (!Count(1)) return Result::kError;
          field.push_back('"');
          continue;
        }
        return Result::kRecord;
      }
      if (c == '\n') {
        ++line_;
        column_ = 0;
      } else if (c == '\r') {
        int next = Peek();
        if (next == kReadFailed) return Failed();
        if (next == '\n') continue;
      }
      field.push_back(static_cast<char>(c));
    }
  }

  Result Finish(std::vector<std::string>& record, std::size_t count) {
    record.resize(count);
    if (fields_ == 0) {
      fields_ = count;
    } else if (count != fields_) {
      return Fail("wrong number of fields", record_line_);
    }
    return Result::kRecord;
  }

  int fd_;
  std::size_t max_record_bytes_;
  std::unique_ptr<char[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  int read_errno_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
  std::size_t record_line_ = 1;
  std::size_t record_bytes_ = 0;
  std::size_t fields_ = 0;  // fixed by the first record
  std::string error_;
};

}  // namespace bx::support
