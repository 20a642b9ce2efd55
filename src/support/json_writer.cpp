#include "support/json_writer.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bx::support {

namespace {

constexpr char kHex[] = "0123456789abcdef";
// A typical envelope's text fits, so it grows without several small reallocations first.
constexpr std::size_t kFirstReserve = 512;
// Objects up to this many members are sorted without a heap buffer; envelopes have far fewer.
constexpr std::size_t kSmallObject = 16;

// Length of the well-formed UTF-8 sequence starting at text[i], or 0 when the byte there does not start one
// (overlong forms, surrogates and code points above U+10FFFF are not well formed).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

void AppendDigits(std::string& out, auto value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

using detail::StopBytes;

// One byte that ends a plain run, at text[at]: written as it must be, `at` moved past it (and its sequence).
inline char* WriteSpecialByte(char* out, std::string_view text, std::size_t& at) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if (c >= 0x80) {
    const std::size_t length = Utf8SequenceLength(text, at);
    if (length == 0) {
      // One replacement per bad byte keeps the output valid JSON whatever the input holds.
      std::memcpy(out, "\\ufffd", 6);
      ++at;
      return out + 6;
    }
    std::memcpy(out, text.data() + at, length);
    at += length;
    return out + length;
  }
  ++at;
  const char* escape = nullptr;
  switch (c) {
    case '"': escape = "\\\""; break;
    case '\\': escape = "\\\\"; break;
    case '\b': escape = "\\b"; break;
    case '\f': escape = "\\f"; break;
    case '\n': escape = "\\n"; break;
    case '\r': escape = "\\r"; break;
    case '\t': escape = "\\t"; break;
    default:
      if (c < 0x20) {
        out[0] = '\\';
        out[1] = 'u';
        out[2] = '0';
        out[3] = '0';
        out[4] = kHex[(c >> 4) & 0xF];
        out[5] = kHex[c & 0xF];
        return out + 6;
      }
      *out = static_cast<char>(c);
      return out + 1;
  }
  out[0] = escape[0];
  out[1] = escape[1];
  return out + 2;
}

// AppendJsonString escapes through a buffer of this many input bytes' room on the stack.
constexpr std::size_t kEscapeChunk = 512;

}  // namespace

char* WriteJsonStringPart(char* out, std::string_view text, std::size_t& at, std::size_t stop) {
  // Runs of printable ASCII other than the quote and the backslash, nearly all of any text, go eight bytes at a
  // time: each word is stored whole and the cursor moves past its plain bytes (the room allows the overshoot).
  std::size_t run = at;  // where the current plain run began: from there on the output is the input as it stands
  while (at < stop) {
    while (stop - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + at, 8);
      std::memcpy(out, &word, 8);
      const std::uint64_t stops = StopBytes(word);
      if (stops) {
        const std::size_t plain = static_cast<std::size_t>(std::countr_zero(stops)) / 8;
        at += plain;
        out += plain;
        break;
      }
      at += 8;
      out += 8;
    }
    if (const std::size_t left = stop - at; left > 0 && left < 8 && at - run >= 8 - left) {
      // The last bytes as one word ending at stop, its first 8 - left bytes already written as they stand: only
      // the bytes not yet written are judged, and the word is stored over the copy of the others.
      std::uint64_t word;
      std::memcpy(&word, text.data() + stop - 8, 8);
      if ((StopBytes(word) >> (8 * (8 - left))) == 0) {
        std::memcpy(out - (8 - left), &word, 8);
        at = stop;
        return out + left;
      }
    }
    while (at < stop) {
      const unsigned char c = static_cast<unsigned char>(text[at]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      *out++ = static_cast<char>(c);
      ++at;
    }
    if (at >= stop) break;
    out = WriteSpecialByte(out, text, at);
    run = at;
  }
  return out;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  char buffer[JsonEscapedRoom(kEscapeChunk)];
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t stop = text.size() - at > kEscapeChunk ? at + kEscapeChunk : text.size();
    const char* end = WriteJsonStringPart(buffer, text, at, stop);
    out.append(buffer, static_cast<std::size_t>(end - buffer));
  }
  out += '"';
}

std::string FormatNumber(double value) {
  // JSON has no NaN or infinity; null is what JSON.stringify writes for them.
  if (!std::isfinite(value)) return "null";
  if (value == 0) return "0";  // also -0

  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, result.ptr - buffer);

  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // position of the decimal point relative to the digits

  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += (n - 1 >= 0) ? '+' : '-';
    AppendDigits(out, std::abs(n - 1));
  }
  return out;
}

JsonWriter::JsonWriter(JsonStyle style) : style_(std::move(style)) {}

void JsonWriter::Reserve(std::size_t bytes) { out_.reserve(bytes); }

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  if (counts_.back()) out_ += ',';
  counts_.back() = 1;
  if (style_.indent) BreakAndIndent();
}

void JsonWriter::BreakAndIndent() {
  out_ += '\n';
  out_ += style_.prefix;
  if (style_.indent_text.size() == 1)
    out_.append(levels_.size(), style_.indent_text[0]);
  else
    for (std::size_t i = 0; i < levels_.size(); ++i) out_ += style_.indent_text;
}

void JsonWriter::Open(char bracket) {
  BeforeValue();
  out_ += bracket;
  levels_ += bracket;
  counts_ += '\0';
}

void JsonWriter::Close(char bracket) {
  if (levels_.empty()) return;  // an unmatched close would make the output unreadable; ignore it
  bool had_members = counts_.back() != 0;
  levels_.pop_back();
  counts_.pop_back();
  if (style_.indent && had_members) BreakAndIndent();
  out_ += bracket;
}

void JsonWriter::BeginObject() { Open('{'); }

void JsonWriter::EndObject() { Close('}'); }

void JsonWriter::BeginArray() { Open('['); }

void JsonWriter::EndArray() { Close(']'); }

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_ += style_.indent ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::String(std::string_view text) {
  BeforeValue();
  AppendJsonString(out_, text);
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Double(double value) {
  BeforeValue();
  out_ += FormatNumber(value);
}

void JsonWriter::Int64(std::int64_t value) {
  BeforeValue();
  AppendDigits(out_, value);
}

void JsonWriter::Uint64(std::uint64_t value) {
  BeforeValue();
  AppendDigits(out_, value);
}

void JsonWriter::NumberLiteral(std::string_view literal) {
  BeforeValue();
  out_.append(literal);
}

void JsonWriter::Value(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: Null(); break;
    case boost::json::kind::bool_: Bool(value.get_bool()); break;
    case boost::json::kind::int64: Int64(value.get_int64()); break;
    case boost::json::kind::uint64: Uint64(value.get_uint64()); break;
    case boost::json::kind::double_: Double(value.get_double()); break;
    case boost::json::kind::string: String(value.get_string()); break;
    case boost::json::kind::array:
      BeginArray();
      for (const auto& element : value.get_array()) Value(element);
      EndArray();
      break;
    case boost::json::kind::object: {
      const auto& object = value.get_object();
      BeginObject();
      if (style_.sort_keys) {
        // string_view compares as unsigned bytes, which is the byte order wanted here.
        const auto before = [](const auto* a, const auto* b) { return a->key() < b->key(); };
        const auto write = [this](const boost::json::key_value_pair* const* first, std::size_t count) {
          for (std::size_t k = 0; k < count; ++k) {
            Key(first[k]->key());
            Value(first[k]->value());
          }
        };
        if (object.size() <= kSmallObject) {
          // Small objects, nearly all of them, sort on the stack: an insertion sort is stable and allocates
          // nothing, where stable_sort takes a heap buffer.
          const boost::json::key_value_pair* members[kSmallObject];
          std::size_t count = 0;
          for (const auto& member : object) {
            std::size_t k = count++;
            for (; k > 0 && before(&member, members[k - 1]); --k) members[k] = members[k - 1];
            members[k] = &member;
          }
          write(members, count);
        } else {
          std::vector<const boost::json::key_value_pair*> members;
          members.reserve(object.size());
          for (const auto& member : object) members.push_back(&member);
          std::stable_sort(members.begin(), members.end(), before);
          write(members.data(), members.size());
        }
      } else {
        for (const auto& member : object) {
          Key(member.key());
          Value(member.value());
        }
      }
      EndObject();
      break;
    }
  }
}

std::string WriteJson(const boost::json::value& value, const JsonStyle& style) {
  JsonWriter writer(style);
  writer.Reserve(kFirstReserve);
  writer.Value(value);
  return writer.take();
}

}  // namespace bx::support
