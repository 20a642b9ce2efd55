#include "gateway/relay_text.hpp"

#include "bt/envelope.hpp"
#include "support/json_decode.hpp"
#include "support/json_writer.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

namespace bx::gateway {

namespace {

namespace json = boost::json;

// The members the relay sets in the params of the request's "i".
constexpr std::string_view kSessionTokenMember = "sessionToken";
constexpr std::string_view kIpMember = "ipAddress";
constexpr std::string_view kForwardingMember = "forwardingipAddress";
constexpr std::string_view kUrlMember = "url";

// Objects up to this many members are put in order by insertion; envelopes' objects have fewer.
constexpr std::size_t kSmallObject = 16;
// A small object whose text is longer than this is put in order inside its own text rather than through a copy:
// the copy is quicker for short texts, and would double the memory of a request whose params hold a huge member.
constexpr std::size_t kInPlaceAbove = 8 * 1024;

// The answer's command sits inside {"o": {"i": {"cmds": [ ... ]}}}.
constexpr std::size_t kCommandDepth = 4;

enum class Mode { request, answer };
// Where an object sits: the places the relay edits, and everything else.
enum class Path : std::uint8_t { root, o, i, params, custom, other };
enum class Kind : std::uint8_t { scalar, string, object, array };

// What an edited object hands to the member that holds it, kept only while that member is the last of its key.
struct Note {
  bool envelope = false;  // an "o" whose "i" is an object, or the root holding such an "o"
  bool failed = false;    // request: params not an object with no address; answer: CustomObject not an object
  bool has_token = false;
  std::string token;
  std::vector<BrowserMember> browser_o;
};

bool NonZeroMantissa(std::string_view literal) {
  for (char c : literal) {
    if (c == 'e' || c == 'E') return false;
    if (c >= '1' && c <= '9') return true;
  }
  return false;
}

void AppendTabs(std::string& out, std::size_t count) { out.append(count, '\t'); }

// Room ahead of the cursor is made in windows of this size: std::string grows only by writing its new bytes, so
// the room is cleared as it is made, and a small window is cleared just before the text overwrites it, while
// both are in the cache.
constexpr std::size_t kWindow = 1024;
// A string's escaped form is written in pieces of this many input bytes, each with room for its worst case.
constexpr std::size_t kStringPiece = 4096;

// The text being written, with a cursor: the string is kept longer than the text (its bytes past the cursor are
// scratch), so a value is written after one check of the room, with plain stores. Finish cuts it to the text.
class TextOut {
 public:
  explicit TextOut(std::string& text) : text_(text), used_(text.size()) {}
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;

  std::size_t size() const { return used_; }
  char* data() { return text_.data(); }
  std::string_view View(std::size_t at, std::size_t size) const { return {text_.data() + at, size}; }

  // At least n bytes of room at the cursor; Commit then says where the written bytes end.
  char* Room(std::size_t n) {
    if (text_.size() - used_ < n) Grow(n);
    return text_.data() + used_;
  }
  void Commit(const char* end) { used_ = static_cast<std::size_t>(end - text_.data()); }
  void Truncate(std::size_t size) { used_ = size; }

  void Push(char c) {
    *Room(1) = c;
    ++used_;
  }
  void Append(const char* bytes, std::size_t n) {
    std::memcpy(Room(n), bytes, n);
    used_ += n;
  }
  void Append(std::string_view bytes) { Append(bytes.data(), bytes.size()); }

  // The string literal of text, as AppendJsonString writes it.
  void String(std::string_view text) {
    if (text.size() <= support::kShortJsonString && text_.size() - used_ >= support::kShortJsonStringRoom) {
      if (char* end = support::WriteShortJsonString(text_.data() + used_, text)) return Commit(end);
    }
    LongString(text);
  }

  template <class Integer>
  void Number(Integer value) {
    char* out = Room(24);
    Commit(std::to_chars(out, out + 24, value).ptr);
  }

  // A comma when asked, a line break and the level's tabs: the text between any two values.
  void Line(bool comma, std::size_t level) {
    // Copied whole, a block of 32 bytes from the table, then cut to its length.
    static constexpr char kLine[] = ",\n" "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t"
                                    "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
    constexpr std::size_t kBlock = 32;
    static_assert(sizeof kLine >= 1 + kBlock);
    const std::size_t start = comma ? 0 : 1;
    const std::size_t length = 2 - start + level;
    if (length <= kBlock) {
      char* out = Room(kBlock);
      std::memcpy(out, kLine + start, kBlock);
      used_ += length;
      return;
    }
    LongLine(kLine + start, 2 - start, level);
  }

  void Finish() { text_.resize(used_); }

 private:
  // Out of line, so the short strings of nearly every key and value need no saved registers.
  [[gnu::noinline]] void LongString(std::string_view text) {
    std::size_t at = 0;
    const std::size_t first = std::min(text.size(), kStringPiece);
    char* out = Room(support::JsonEscapedRoom(first) + 2);
    *out++ = '"';
    out = support::WriteJsonStringPart(out, text, at, first);
    while (at < text.size()) {
      Commit(out);
      const std::size_t stop = text.size() - at > kStringPiece ? at + kStringPiece : text.size();
      out = support::WriteJsonStringPart(Room(support::JsonEscapedRoom(stop - at) + 1), text, at, stop);
    }
    *out++ = '"';
    Commit(out);
  }

  // Out of line, so the short lines of every value need no saved registers.
  [[gnu::noinline]] void LongLine(const char* line_break, std::size_t size, std::size_t level) {
    Append(line_break, size);
    char* out = Room(level);
    std::memset(out, '\t', level);
    used_ += level;
  }

  void Grow(std::size_t n) {
    text_.resize(used_ + std::max(n, kWindow));
  }

  std::string& text_;
  std::size_t used_;
};

// True when the literal is already what the writer makes of its double: a plain decimal with a fraction that
// does not end in 0, at most 15 significant digits (each such decimal reads back as its own digits, and no
// shorter text reads as the same double) and the point where the writer puts no exponent.
bool WrittenAsItStands(std::string_view literal) {
  std::size_t k = literal.starts_with('-') ? 1 : 0;
  const std::size_t integer_start = k;
  while (k < literal.size() && literal[k] >= '0' && literal[k] <= '9') ++k;
  const std::size_t integer_digits = k - integer_start;
  if (integer_digits == 0 || k == literal.size() || literal[k] != '.') return false;
  const std::size_t fraction_start = ++k;
  while (k < literal.size() && literal[k] >= '0' && literal[k] <= '9') ++k;
  if (k != literal.size() || k == fraction_start || literal.back() == '0') return false;
  std::size_t significant = literal.size() - fraction_start;
  if (literal[integer_start] != '0') {
    significant += integer_digits;
  } else {
    // 0.000001 is written so, 0.0000001 as 1e-7.
    std::size_t zeros = 0;
    while (literal[fraction_start + zeros] == '0') ++zeros;
    if (zeros > 5) return false;
    significant -= zeros;
  }
  return significant <= 15;
}

// Buffers of one parse, kept by the thread between parses so a small document allocates none of them. A parse
// runs from start to end without waiting and never inside another, so one set per thread serves every request.
struct Scratch;

// A basic_parser handler that writes the indented text as the events come. An object's members are written in
// the order they arrive; an object whose keys did not arrive in ascending order, held a key twice, or is one the
// relay edits is put in order at its end by moving its members' finished texts.
class Transcoder {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  using ec_t = boost::system::error_code;
  using sv_t = json::string_view;

  Transcoder(Mode mode, TextOut& out, std::size_t base_depth, const RequestEdits* edits);
  ~Transcoder();
  Transcoder(const Transcoder&) = delete;
  Transcoder& operator=(const Transcoder&) = delete;

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }

  bool on_object_begin(ec_t&) {
    Path path = Path::other;
    if (frames_.empty()) {
      path = Path::root;
      root_is_object_ = true;
    } else {
      const Frame& parent = frames_.back();
      if (parent.object && parent.path != Path::other) {
        const std::string_view key = Key(members_.back());
        if (parent.path == Path::root && key == "o") path = Path::o;
        else if (parent.path == Path::o && key == "i") path = Path::i;
        else if (parent.path == Path::i && mode_ == Mode::request && key == "params") path = Path::params;
        else if (parent.path == Path::i && mode_ == Mode::answer && key == "CustomObject") path = Path::custom;
      }
    }
    BeforeValue(Kind::object);
    out_.Push('{');
    frames_.push_back({true, path, true, false, out_.size(), members_.size(), keys_.size()});
    return true;
  }

  bool on_object_end(std::size_t, ec_t&) {
    EndObject();
    return true;
  }

  bool on_array_begin(ec_t&) {
    BeforeValue(Kind::array);
    out_.Push('[');
    frames_.push_back({false, Path::other, true, false, out_.size(), members_.size(), keys_.size()});
    return true;
  }

  bool on_array_end(std::size_t, ec_t&) {
    const bool any = frames_.back().any;
    frames_.pop_back();
    if (any) BreakAndIndent();
    out_.Push(']');
    return true;
  }

  bool on_key_part(sv_t s, std::size_t, ec_t&) {
    StartKey();
    keys_.append(s.data(), s.size());
    return true;
  }

  bool on_key(sv_t s, std::size_t, ec_t&) {
    StartKey();
    keys_.append(s.data(), s.size());
    in_key_ = false;
    Frame& frame = frames_.back();
    const std::size_t key_size = keys_.size() - key_start_;
    if (frame.any) {
      Member& previous = members_.back();
      previous.end = out_.size();
      if (frame.sorted && !(Key(previous) < std::string_view(keys_.data() + key_start_, key_size)))
        frame.sorted = false;
    }
    Member member;
    member.key_at = key_start_;
    member.key_size = key_size;
    member.begin = out_.size() + (frame.any ? 1 : 0);
    out_.Line(frame.any, Level());
    frame.any = true;
    out_.String(Key(member));
    out_.Append(": ", 2);
    member.value_at = out_.size();
    members_.push_back(member);
    return true;
  }

  bool on_string_part(sv_t s, std::size_t, ec_t&) {
    part_.append(s.data(), s.size());
    return true;
  }

  bool on_string(sv_t s, std::size_t, ec_t&) {
    std::string_view text(s.data(), s.size());
    if (!part_.empty()) {
      part_.append(s.data(), s.size());
      text = part_;
    }
    BeforeValue(Kind::string);
    out_.String(text);
    if (!frames_.empty() && frames_.back().path == Path::custom && Key(members_.back()) == "SessionToken") {
      Note note;
      note.has_token = true;
      note.token = std::string(text);
      members_.back().note = AddNote(std::move(note));
    }
    part_.clear();
    return true;
  }

  bool on_number_part(sv_t s, ec_t&) {
    part_.append(s.data(), s.size());
    return true;
  }

  bool on_int64(std::int64_t value, sv_t, ec_t&) {
    part_.clear();
    BeforeValue(Kind::scalar);
    out_.Number(value);
    return true;
  }

  bool on_uint64(std::uint64_t value, sv_t, ec_t&) {
    part_.clear();
    BeforeValue(Kind::scalar);
    out_.Number(value);
    return true;
  }

  bool on_double(double, sv_t s, ec_t&) {
    BeforeValue(Kind::scalar);
    std::string_view literal(s.data(), s.size());
    if (!part_.empty()) {
      part_.append(s.data(), s.size());
      literal = part_;
    }
    // Boost.JSON's own double is at times a neighbour of the one the text names.
    const double value = support::ExactDouble(literal);
    // A literal beyond the double range would be written as null or 0: another value. Its own text is valid JSON.
    if (!std::isfinite(value) || (value == 0 && NonZeroMantissa(literal)) || WrittenAsItStands(literal))
      out_.Append(literal);
    else
      out_.Append(support::FormatNumber(value));
    part_.clear();
    return true;
  }

  bool on_bool(bool value, ec_t&) {
    BeforeValue(Kind::scalar);
    if (value)
      out_.Append("true", 4);
    else
      out_.Append("false", 5);
    return true;
  }

  bool on_null(ec_t&) {
    BeforeValue(Kind::scalar);
    out_.Append("null", 4);
    return true;
  }

  bool on_comment_part(sv_t, ec_t&) { return true; }
  bool on_comment(sv_t, ec_t&) { return true; }

  bool root_is_object() const { return root_is_object_; }
  // What the root object's edits found; valid once the document has been parsed.
  Note& result() { return root_note_; }

 private:
  friend struct Scratch;
  struct Frame {
    bool object;
    Path path;
    bool sorted;          // keys so far in strictly ascending order
    bool any;             // has members or elements
    std::size_t open;     // just after the bracket
    std::size_t members;  // the first member's index in members_
    std::size_t keys;     // keys_'s size when it opened
  };

  struct Member {
    std::size_t key_at = 0;
    std::size_t key_size = 0;
    std::size_t begin = 0;     // the line break that starts the member
    std::size_t value_at = 0;  // after "key": 
    std::size_t end = 0;       // after the value
    Kind kind = Kind::scalar;
    bool removed = false;
    int note = -1;
  };

  std::size_t Level() const { return base_ + frames_.size(); }

  std::string_view Key(const Member& member) const {
    return std::string_view(keys_.data() + member.key_at, member.key_size);
  }

  void StartKey() {
    if (in_key_) return;
    in_key_ = true;
    key_start_ = keys_.size();
  }

  int AddNote(Note note) {
    notes_.push_back(std::move(note));
    return static_cast<int>(notes_.size() - 1);
  }

  void BreakAndIndent() { out_.Line(false, Level()); }

  void BeforeValue(Kind kind) {
    if (frames_.empty()) return;
    Frame& frame = frames_.back();
    if (frame.object) {
      members_.back().kind = kind;
      return;
    }
    out_.Line(frame.any, Level());
    frame.any = true;
  }

  // The last member of the open object with this key, not removed; the one decoding keeps.
  Member* Final(std::string_view key) {
    const Frame& frame = frames_.back();
    for (std::size_t k = members_.size(); k > frame.members; --k) {
      Member& member = members_[k - 1];
      if (!member.removed && Key(member) == key) return &member;
    }
    return nullptr;
  }

  void RemoveAll(std::string_view key) {
    const Frame& frame = frames_.back();
    for (std::size_t k = frame.members; k < members_.size(); ++k)
      if (Key(members_[k]) == key) members_[k].removed = true;
  }

  // A member with a new value, written after the object's text (the value by the caller, then EndAdded); the
  // object is then put in order.
  void BeginAdded(std::string_view key, Kind kind) {
    Member member;
    member.key_at = keys_.size();
    keys_.append(key);
    member.key_size = key.size();
    member.begin = out_.size();
    out_.Line(false, Level());
    out_.String(key);
    out_.Append(": ", 2);
    member.value_at = out_.size();
    member.kind = kind;
    members_.push_back(member);
  }
  void EndAdded() { members_.back().end = out_.size(); }

  void AddMember(std::string_view key, std::string_view value_text, Kind kind) {
    BeginAdded(key, kind);
    out_.Append(value_text);
    EndAdded();
  }

  void AddString(std::string_view key, std::string_view value) {
    BeginAdded(key, Kind::string);
    out_.String(value);
    EndAdded();
  }

  // The params the relay makes in place of one that is missing or not an object, at the depth of its members.
  std::string NewParams() const {
    const RequestEdits::Address& address = *edits_->address;
    const std::pair<std::string_view, std::string_view> members[] = {
        {kForwardingMember, address.forwarding},
        {kIpMember, address.ip},
        {kSessionTokenMember, edits_->session_token},
        {kUrlMember, address.url}};
    std::string text = "{";
    bool first = true;
    for (const auto& [key, value] : members) {
      if (!first) text += ',';
      first = false;
      text += '\n';
      AppendTabs(text, Level() + 1);
      support::AppendJsonString(text, key);
      text += ": ";
      support::AppendJsonString(text, value);
    }
    text += '\n';
    AppendTabs(text, Level());
    text += '}';
    return text;
  }

  // The compact text of a SessionToken that is not a string, as the writer gives the decoded value.
  std::string CompactToken(const Member& member) const {
    json::parse_options options;
    options.max_depth = bt::kMaxJsonDepth;
    options.allow_invalid_utf8 = true;
    boost::system::error_code ec;
    json::value value = json::parse(out_.View(member.value_at, member.end - member.value_at),
                                    ec, {}, options);
    return support::WriteJson(value);
  }

  // The relay's edits of this object; true when they changed its members.
  bool Edit(Note& result) {
    const Frame& frame = frames_.back();
    switch (frame.path) {
      case Path::params: {
        RemoveAll(kSessionTokenMember);
        if (edits_->address) {
          RemoveAll(kIpMember);
          RemoveAll(kForwardingMember);
          RemoveAll(kUrlMember);
          AddString(kIpMember, edits_->address->ip);
          AddString(kForwardingMember, edits_->address->forwarding);
          AddString(kUrlMember, edits_->address->url);
        }
        AddString(kSessionTokenMember, edits_->session_token);
        return true;
      }
      case Path::i: {
        if (mode_ == Mode::request) {
          const Member* params = Final("params");
          if (params && params->kind == Kind::object) return false;
          if (!edits_->address) {
            result.failed = true;
            return false;
          }
          RemoveAll("params");
          AddMember("params", NewParams(), Kind::object);
          return true;
        }
        const Member* custom = Final("CustomObject");
        if (!custom) return false;
        if (custom->kind != Kind::object) {
          result.failed = true;
        } else if (custom->note >= 0) {
          result.has_token = notes_[custom->note].has_token;
          result.token = std::move(notes_[custom->note].token);
        }
        return false;
      }
      case Path::custom: {
        Member* token = Final("SessionToken");
        if (!token) return false;
        result.has_token = true;
        if (token->kind == Kind::string)
          result.token = std::move(notes_[token->note].token);
        else
          result.token = CompactToken(*token);
        RemoveAll("SessionToken");
        return true;
      }
      case Path::o: {
        const Member* i = Final("i");
        if (!i || i->kind != Kind::object) return false;
        result.envelope = true;
        if (i->note >= 0) {
          Note& inner = notes_[i->note];
          result.failed = inner.failed;
          result.has_token = inner.has_token;
          result.token = std::move(inner.token);
        }
        return false;
      }
      case Path::root: {
        Member* o = Final("o");
        if (o && o->note >= 0 && notes_[o->note].envelope) {
          result = std::move(notes_[o->note]);
          // A joined envelope has "o" as its only member.
          bool others = false;
          for (std::size_t k = frame.members; k < members_.size(); ++k) {
            if (&members_[k] != o) {
              others = true;
              members_[k].removed = true;
            }
          }
          return others;
        }
        return false;
      }
      case Path::other:
        return false;
    }
    return false;
  }

  // Reorder inside the text the members already take, when more than one of them is large: moves bytes,
  // allocates nothing.
  void ReorderInPlace(std::size_t open) {
    // 1. The kept members side by side from `open`, in the order they stand, without their commas.
    struct Piece {
      std::size_t begin, size, member;
    };
    Piece pieces[kSmallObject];
    std::size_t count = 0;
    {
      std::size_t kept[kSmallObject];
      std::copy(order_.begin(), order_.end(), kept);
      std::sort(kept, kept + order_.size(), [this](std::size_t a, std::size_t b) {
        return members_[a].begin < members_[b].begin;
      });
      std::size_t to = open;
      for (std::size_t k = 0; k < order_.size(); ++k) {
        const Member& member = members_[kept[k]];
        const std::size_t size = member.end - member.begin;
        std::memmove(out_.data() + to, out_.data() + member.begin, size);
        pieces[count++] = {to, size, kept[k]};
        to += size;
      }
      out_.Truncate(to);
    }
    // 2. Each member in its place by rotating it to the front of what is not yet placed.
    std::size_t cursor = open;
    for (std::size_t k = 0; k < order_.size(); ++k) {
      std::size_t at = k;
      while (pieces[at].member != order_[k]) ++at;
      const Piece moving = pieces[at];
      if (moving.begin != cursor) {
        std::rotate(out_.data() + cursor, out_.data() + moving.begin, out_.data() + moving.begin + moving.size);
        for (std::size_t j = at; j > k; --j) {
          pieces[j] = pieces[j - 1];
          pieces[j].begin += moving.size;
        }
        pieces[k] = {cursor, moving.size, moving.member};
      }
      cursor += moving.size;
    }
    // 3. The commas, from the back so nothing is overwritten before it has moved.
    if (count < 2) return;
    const std::size_t end = out_.size();
    out_.Room(count - 1);
    out_.Truncate(end + count - 1);
    std::size_t shift = count - 1;
    for (std::size_t k = count; k-- > 1 && shift > 0;) {
      std::memmove(out_.data() + pieces[k].begin + shift, out_.data() + pieces[k].begin, pieces[k].size);
      --shift;
      out_.data()[pieces[k].begin + shift] = ',';
    }
  }

  // Lays the members of order_ out from `open` on, in that order and with commas between. The largest stays in
  // the text and moves once; the others go through scratch_, unless they are large together too (then in place).
  // Only the small members are copied: an answer's "i" holds its rows beside a few small members, and a request's
  // params may hold a member of hundreds of megabytes.
  void Reorder(std::size_t open) {
    if (order_.empty()) {
      out_.Truncate(open);
      return;
    }
    const auto size_of = [this](std::size_t k) { return members_[k].end - members_[k].begin; };
    std::size_t largest = 0;
    std::size_t total = 0;
    for (std::size_t r = 0; r < order_.size(); ++r) {
      total += size_of(order_[r]);
      if (size_of(order_[r]) > size_of(order_[largest])) largest = r;
    }
    const Member& big = members_[order_[largest]];
    const std::size_t big_size = big.end - big.begin;
    if (order_.size() <= kSmallObject && total - big_size > kInPlaceAbove) return ReorderInPlace(open);
    scratch_.clear();
    for (std::size_t r = 0; r < largest; ++r) {
      scratch_.append(out_.View(members_[order_[r]].begin, size_of(order_[r])));
      scratch_ += ',';
    }
    const std::size_t before = scratch_.size();
    for (std::size_t r = largest + 1; r < order_.size(); ++r) {
      scratch_ += ',';
      scratch_.append(out_.View(members_[order_[r]].begin, size_of(order_[r])));
    }
    // Members the relay added stand without commas until now, so the object may grow by a few bytes.
    const std::size_t laid_out = open + scratch_.size() + big_size;
    if (laid_out > out_.size()) out_.Room(laid_out - out_.size());
    char* text = out_.data();
    std::memmove(text + open + before, text + big.begin, big_size);
    std::memcpy(text + open, scratch_.data(), before);
    std::memcpy(text + open + before + big_size, scratch_.data() + before, scratch_.size() - before);
    out_.Truncate(laid_out);
  }

  // The members as decoding keeps them: in ascending key order, each key's last, without the removed ones.
  void FinalOrder() {
    const Frame& frame = frames_.back();
    order_.clear();
    for (std::size_t k = frame.members; k < members_.size(); ++k)
      if (!members_[k].removed) order_.push_back(k);
    const auto before = [this](std::size_t a, std::size_t b) { return Key(members_[a]) < Key(members_[b]); };
    if (order_.size() <= kSmallObject) {
      // Stable and without stable_sort's heap buffer.
      for (std::size_t k = 1; k < order_.size(); ++k) {
        const std::size_t moving = order_[k];
        std::size_t at = k;
        for (; at > 0 && before(moving, order_[at - 1]); --at) order_[at] = order_[at - 1];
        order_[at] = moving;
      }
    } else {
      std::stable_sort(order_.begin(), order_.end(), before);
    }
    std::size_t kept = 0;
    for (std::size_t r = 0; r < order_.size(); ++r) {
      if (r + 1 < order_.size() && Key(members_[order_[r]]) == Key(members_[order_[r + 1]])) continue;
      order_[kept++] = order_[r];
    }
    order_.resize(kept);
  }

  void EndObject() {
    Frame& frame = frames_.back();
    if (frame.any) members_.back().end = out_.size();
    Note result;
    const bool edited = Edit(result);
    bool any = frame.any;
    const bool keep_browser_o = mode_ == Mode::request && frame.path == Path::o && result.envelope;
    if (edited || !frame.sorted || keep_browser_o) {
      FinalOrder();
      any = !order_.empty();
      if (keep_browser_o) {
        for (std::size_t k : order_) {
          const Member& member = members_[k];
          if (Key(member) == "i") continue;
          result.browser_o.push_back(
              {std::string(Key(member)), std::string(out_.View(member.begin, member.end - member.begin))});
        }
      }
      if (edited || !frame.sorted) Reorder(frame.open);
    }
    const Path path = frame.path;
    const std::size_t open = frame.open;
    keys_.resize(frame.keys);
    members_.resize(frame.members);
    frames_.pop_back();
    if (any) BreakAndIndent();
    out_.Push('}');

    if (path == Path::root) {
      if (mode_ == Mode::answer && !result.envelope) {
        // Joining the absent parts of a command that is not an envelope gives nothing.
        out_.Truncate(open - 1);
        out_.Append("null", 4);
      }
      root_note_ = std::move(result);
    } else if (path != Path::other) {
      members_.back().note = AddNote(std::move(result));
    }
  }

  Mode mode_;
  TextOut& out_;
  std::size_t base_;
  const RequestEdits* edits_;
  Scratch& buffers_;
  std::vector<Frame>& frames_;
  std::vector<Member>& members_;  // of every open object, each object's from its Frame::members
  std::string& keys_;             // the decoded keys of members_
  std::vector<Note>& notes_;
  std::vector<std::size_t>& order_;
  std::string& scratch_;
  std::string& part_;  // pieces of a string or number the parser handed over in parts
  std::size_t key_start_ = 0;
  bool in_key_ = false;
  bool root_is_object_ = false;
  Note root_note_;
};

// Beyond this a buffer goes back after its parse: a large document's buffers are not kept for small ones.
constexpr std::size_t kKeptScratchBytes = 64 * 1024;

struct Scratch {
  std::vector<Transcoder::Frame> frames;
  std::vector<Transcoder::Member> members;
  std::string keys;
  std::vector<Note> notes;
  std::vector<std::size_t> order;
  std::string text;
  std::string part;

  template <class Buffer>
  static void Clear(Buffer& buffer) {
    if (buffer.capacity() * sizeof(buffer[0]) > kKeptScratchBytes) {
      Buffer().swap(buffer);
    } else {
      buffer.clear();
    }
  }
  void Clear() {
    Clear(frames);
    Clear(members);
    Clear(keys);
    Clear(notes);
    Clear(order);
    Clear(text);
    Clear(part);
  }
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

Transcoder::Transcoder(Mode mode, TextOut& out, std::size_t base_depth, const RequestEdits* edits)
    : mode_(mode),
      out_(out),
      base_(base_depth),
      edits_(edits),
      buffers_(ThreadScratch()),
      frames_(buffers_.frames),
      members_(buffers_.members),
      keys_(buffers_.keys),
      notes_(buffers_.notes),
      order_(buffers_.order),
      scratch_(buffers_.text),
      part_(buffers_.part) {}

Transcoder::~Transcoder() { buffers_.Clear(); }

using Parser = json::basic_parser<Transcoder>;

json::parse_options RelayParseOptions() {
  json::parse_options options;
  options.max_depth = bt::kMaxJsonDepth;
  // Bytes that are not UTF-8 are kept and written back as U+FFFD rather than failing a whole answer.
  options.allow_invalid_utf8 = true;
  return options;
}

// Parses the whole text through the transcoder; the decoder's error text, or none.
std::optional<std::string> Run(Parser& parser, std::string_view text) {
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = json::error::extra_data;
  if (ec) return ec.message();
  if (!parser.handler().root_is_object()) return std::string("JSON value is not an object");
  return std::nullopt;
}

bool HexDigits(std::string_view text, std::size_t at, unsigned& value) {
  if (text.size() - at < 4) return false;
  value = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char c = text[k];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    value = value * 16 + digit;
  }
  return true;
}

// Above this a document's text gets all the room it can need before it is written: growing by doubling would
// hold the old and the new buffer at once, twice the text's size at the last step (1.6 GB for a 16 MiB request
// of zeros nested 58 deep, whose text is 520 MB).
constexpr std::size_t kReserveWholeAbove = 64 * 1024;

// Room for the indented text of `body`: each value, which follows a comma or an opening bracket (or is the root),
// takes at most a line break, a tab per level (the decoder's depth and the answer's four levels of wrapping), a
// number's 26 characters and the separators; each byte of its strings and keys at most six (\u escapes). Room
// never written to costs address space, not memory.
void ReserveRoom(std::string& out, std::string_view body) {
  if (body.size() <= kReserveWholeAbove) {
    // A compact result page grows about two and a half times when each cell gets its own indented line.
    out.reserve(out.size() + 2 * body.size() + body.size() / 2 + 256);
    return;
  }
  const std::size_t values = static_cast<std::size_t>(std::count(body.begin(), body.end(), ',')) +
                             static_cast<std::size_t>(std::count(body.begin(), body.end(), '[')) +
                             static_cast<std::size_t>(std::count(body.begin(), body.end(), '{')) + 1;
  try {
    out.reserve(out.size() + values * (bt::kMaxJsonDepth + kCommandDepth + 32) + 6 * body.size() + 256);
  } catch (const std::bad_alloc&) {
    // Without the room the text still grows as it is written.
  }
}

}  // namespace

std::size_t BrowserO::bytes() const {
  std::size_t total = 0;
  for (const BrowserMember& member : members) total += member.key.size() + member.text.size();
  return total;
}

void ReplaceLoneSurrogates(std::string& text) {
  std::size_t at = 0;
  while (true) {
    const void* found = std::memchr(text.data() + at, '\\', text.size() - at);
    if (!found) return;
    at = static_cast<const char*>(found) - text.data();
    if (at + 1 >= text.size()) return;
    unsigned code = 0;
    if (text[at + 1] != 'u' || !HexDigits(text, at + 2, code)) {
      at += 2;  // any other escape, the escaped backslash among them
      continue;
    }
    unsigned low = 0;
    if (code >= 0xD800 && code <= 0xDBFF && at + 12 <= text.size() && text[at + 6] == '\\' &&
        text[at + 7] == 'u' && HexDigits(text, at + 8, low) && low >= 0xDC00 && low <= 0xDFFF) {
      at += 12;
      continue;
    }
    if (code >= 0xD800 && code <= 0xDFFF) text.replace(at + 2, 4, "fffd");
    at += 6;
  }
}

RelayRequest WriteRelayRequest(std::string& body, const RequestEdits& edits) {
  RelayRequest request;
  ReplaceLoneSurrogates(body);
  ReserveRoom(request.text, body);
  TextOut out(request.text);
  const auto fail = [&request](std::string error, std::string_view source_tag) {
    request.text.clear();
    request.error = std::move(error);
    request.source_tag = source_tag;
    return std::move(request);
  };
  Parser parser(RelayParseOptions(), Mode::request, out, 0, &edits);
  if (auto failure = Run(parser, body)) return fail(std::move(*failure), "315se5zkta");
  Note& result = parser.handler().result();
  if (result.failed) return fail("params is not an object", "8eqvj6okm1");
  out.Finish();
  request.browser.envelope = result.envelope;
  request.browser.members = std::move(result.browser_o);
  return request;
}

RelayAnswer WriteRelayAnswer(std::string& body, const BrowserO& browser_o) {
  RelayAnswer answer;
  ReplaceLoneSurrogates(body);
  ReserveRoom(answer.text, body);
  TextOut out(answer.text);
  const auto fail = [&answer](std::string error, std::string_view source_tag) {
    answer.text.clear();
    answer.error = std::move(error);
    answer.source_tag = source_tag;
    return std::move(answer);
  };
  out.Append("{\n\t\"o\": {");
  bool first = true;
  auto browser = browser_o.members.begin();
  for (; browser != browser_o.members.end() && browser->key < "i"; ++browser) {
    if (!first) out.Push(',');
    first = false;
    out.Append(browser->text);
  }
  if (!first) out.Push(',');
  out.Append("\n\t\t\"i\": {\n\t\t\t\"cmds\": [\n\t\t\t\t");
  Parser parser(RelayParseOptions(), Mode::answer, out, kCommandDepth, nullptr);
  if (auto failure = Run(parser, body)) return fail(std::move(*failure), "sz257syxyy");
  if (!browser_o.envelope) return fail("cmds not found", "me8gyl24yy");
  Note& result = parser.handler().result();
  if (result.failed) return fail("CustomObject is not an object", "e0uxqpx3ty");
  if (result.has_token) answer.token = std::move(result.token);
  out.Append("\n\t\t\t]\n\t\t}");
  for (; browser != browser_o.members.end(); ++browser) {
    out.Push(',');
    out.Append(browser->text);
  }
  out.Append("\n\t}\n}");
  out.Finish();
  return answer;
}

}  // namespace bx::gateway
