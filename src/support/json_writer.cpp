#include "support/json_writer.hpp"

#include <boost/json.hpp>

#include <algorithm>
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

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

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

// Where the first run of eight bytes that may hold a byte needing escape or a check starts (a control byte, the
// quote, the backslash, a byte of a multi-byte sequence), scanning eight bytes at a time from `from`.
std::size_t PlainPrefix(std::string_view text, std::size_t from) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  std::size_t at = from;
  while (text.size() - at >= 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    const std::uint64_t stop = (word & kHigh) | ((word - 0x20 * kOnes) & ~word & kHigh) |
                               has_zero(word ^ (0x22 * kOnes)) | has_zero(word ^ (0x5C * kOnes));
    if (stop) break;
    at += 8;
  }
  return at;
}

void AppendDigits(std::string& out, auto value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of printable ASCII other than the quote and the backslash, nearly all of any text, go in whole.
    std::size_t run = PlainPrefix(text, i);
    while (run < text.size()) {
      const unsigned char b = static_cast<unsigned char>(text[run]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++run;
    }
    if (run != i) {
      out.append(text.data() + i, run - i);
      i = run;
      if (i == text.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t length = Utf8SequenceLength(text, i);
      if (length == 0) {
        // One replacement per bad byte keeps the output valid JSON whatever the input holds.
        out += "\\ufffd";
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          AppendUnicodeEscape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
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
