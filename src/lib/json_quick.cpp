#include "lib/json_quick.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/json_secure.h"
#include "lib/secure_buffer.h"

namespace hv::jr {

namespace {

// What a byte is inside a string token.
enum Kind : std::uint8_t { kPlain, kQuote, kEscape, kControl, kLead };

constexpr std::array<std::uint8_t, 256> kString = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kLead;
  t['"'] = kQuote;
  t['\\'] = kEscape;
  return t;
}();

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at `s` (before `stop`), advancing past them.
bool hex4(const char*& s, const char* stop, unsigned& out) {
  if (stop - s < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    int v = hex_value(s[i]);
    if (v < 0) return false;
    out = out << 4 | static_cast<unsigned>(v);
  }
  s += 4;
  return true;
}

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the escapes of a string token's inside [s, stop), which the scan has checked
// byte by byte. No escape is longer than what it stands for, so `out`, reserved to the
// token's length, never grows: no piece of the text is left behind in a freed buffer.
bool unescape(const char* s, const char* stop, std::string& out) {
  while (s != stop) {
    const char* run = s;
    s = static_cast<const char*>(std::memchr(s, '\\', static_cast<std::size_t>(stop - s)));
    if (!s) s = stop;
    out.append(run, s);
    if (s == stop) break;
    ++s;  // the scan made sure that something follows every backslash
    switch (*s++) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned cp = 0;
        if (!hex4(s, stop, cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned low = 0;
          if (stop - s < 2 || s[0] != '\\' || s[1] != 'u') return false;
          s += 2;
          if (!hex4(s, stop, low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;
        }
        append_utf8(out, cp);
        break;
      }
      default: return false;
    }
  }
  return true;
}

// Builds a Json, or an OrderedJson whose members come in byte order: for the latter an
// object whose text does not list its keys strictly ascending (unsorted, or a key repeated)
// is given up, so that what it gives is always what converting the Json would give.
template <class Value>
class QuickParser {
  static constexpr bool kOrdered = std::is_same_v<Value, OrderedJson>;

 public:
  explicit QuickParser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {
    // One slot per depth, never reallocated: an object holds on to its slot while deeper
    // ones are read.
    if constexpr (kOrdered) pending_.reserve(kMaxNesting + 1);
  }
  // Members left over from a text given up on; the text may be a secret.
  ~QuickParser() {
    for (auto& read : pending_)
      for (auto& m : read) {
        wipe(m.first);
        wipe_texts(m.second);
      }
  }
  QuickParser(const QuickParser&) = delete;
  QuickParser& operator=(const QuickParser&) = delete;

  bool document(Value& out) {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  // A member read but not yet placed in its object.
  using Member = std::pair<std::string, Value>;
  // The members of the open object at each depth, gathered before the object takes them
  // at their exact count: growing the object itself would copy every member (its keys are
  // const, so the vector cannot move them), values and their texts included. Short keys
  // leave their bytes in these slots, hence the wiping allocator.
  using Pending = std::vector<Member, WipingAllocator<Member>>;

  const char* p_;
  const char* end_;
  std::vector<Pending> pending_;

  bool at(char c) const { return p_ != end_ && *p_ == c; }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  // Every branch assigns `out` whole: a repeated key's value is replaced, not merged.
  bool value(Value& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"':
        out = Value::value_t::string;
        return string(out.template get_ref<std::string&>());
      case 't':
        out = true;
        return word("true");
      case 'f':
        out = false;
        return word("false");
      case 'n':
        out = nullptr;
        return word("null");
      default: return number(out);
    }
  }

  // The items of a container, p_ past its opening bracket: `item` reads one, and a comma or
  // the closing bracket follows each.
  template <class Item>
  bool items(char close, Item&& item) {
    skip_space();
    if (at(close)) {
      ++p_;
      return true;
    }
    for (;;) {
      if (!item()) return false;
      skip_space();
      if (at(close)) {
        ++p_;
        return true;
      }
      if (!at(',')) return false;
      ++p_;
      skip_space();
    }
  }

  bool object(Value& out, int depth) {
    if (depth > kMaxNesting) return false;
    ++p_;
    out = Value::value_t::object;
    if constexpr (kOrdered) {
      return sorted_object(out, depth);
    } else {
      auto& members = out.template get_ref<typename Value::object_t&>();
      return items('}', [&] {
        std::string key;
        if (!member_key(key)) return false;
        // Our writers sort the keys, so the end is the right place nearly always.
        auto slot = members.try_emplace(members.end(), std::move(key));
        return value(slot->second, depth);
      });
    }
  }

  bool sorted_object(Value& out, int depth) {
    if (pending_.size() < static_cast<std::size_t>(depth)) pending_.resize(static_cast<std::size_t>(depth));
    Pending& read = pending_[static_cast<std::size_t>(depth) - 1];
    read.clear();
    bool ok = items('}', [&] {
      std::string key;
      if (!member_key(key)) return false;
      if (!read.empty() && !(read.back().first < key)) return false;
      Member& m = read.emplace_back(std::move(key), Value());
      return value(m.second, depth);
    });
    if (!ok) return false;
    auto& members = out.template get_ref<typename Value::object_t&>();
    members.reserve(read.size());
    for (auto& m : read) members.emplace_back(std::move(m.first), std::move(m.second));
    read.clear();
    return true;
  }

  // A member's key and its colon.
  bool member_key(std::string& key) {
    if (!at('"') || !string(key)) return false;
    skip_space();
    if (!at(':')) return false;
    ++p_;
    skip_space();
    return true;
  }

  bool array(Value& out, int depth) {
    if (depth > kMaxNesting) return false;
    ++p_;
    out = Value::value_t::array;
    auto& list = out.template get_ref<typename Value::array_t&>();
    return items(']', [&] { return value(list.emplace_back(), depth); });
  }

  bool digits() {
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    return true;
  }

  // JSON's number grammar. Integers that fit become unsigned (no sign) or signed (a minus,
  // "-0" too), like the full parser's; one out of range is left to it (it makes a float).
  bool number(Value& out) {
    const char* start = p_;
    if (at('-')) ++p_;
    if (at('0')) ++p_;
    else if (!digits()) return false;
    bool integral = true;
    if (at('.')) {
      integral = false;
      ++p_;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      integral = false;
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (!digits()) return false;
    }
    auto convert = [&](auto n) {
      auto r = std::from_chars(start, p_, n);
      if (r.ec != std::errc() || r.ptr != p_) return false;
      out = n;
      return true;
    };
    if (!integral) return convert(double{});
    if (*start == '-') return convert(std::int64_t{});
    return convert(std::uint64_t{});
  }

  // Checks one UTF-8 sequence at p_ with the ranges of well-formed UTF-8 (no overlong
  // forms, no surrogates, nothing past U+10FFFF), as the full parser does.
  bool utf8_sequence() {
    auto left = end_ - p_;
    auto b = [this](int i) { return static_cast<unsigned char>(p_[i]); };
    unsigned char c = b(0);
    if (in(c, 0xC2, 0xDF)) {
      if (left < 2 || !in(b(1), 0x80, 0xBF)) return false;
      p_ += 2;
      return true;
    }
    if (in(c, 0xE0, 0xEF)) {
      unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      if (left < 3 || !in(b(1), lo, hi) || !in(b(2), 0x80, 0xBF)) return false;
      p_ += 3;
      return true;
    }
    if (in(c, 0xF0, 0xF4)) {
      unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      if (left < 4 || !in(b(1), lo, hi) || !in(b(2), 0x80, 0xBF) || !in(b(3), 0x80, 0xBF)) return false;
      p_ += 4;
      return true;
    }
    return false;
  }

  // A string token, p_ at its opening quote. The scan finds the closing quote and checks
  // every byte; a text without escapes is then copied in one piece.
  bool string(std::string& out) {
    const char* start = ++p_;
    bool escaped = false;
    for (;;) {
      if (p_ == end_) return false;
      switch (kString[static_cast<unsigned char>(*p_)]) {
        case kPlain: ++p_; continue;
        case kQuote: break;
        case kEscape:
          if (end_ - p_ < 2) return false;
          escaped = true;
          p_ += 2;
          continue;
        case kControl: return false;
        case kLead:
          if (!utf8_sequence()) return false;
          continue;
      }
      break;
    }
    const char* stop = p_++;
    if (!escaped) {
      out.assign(start, stop);
      return true;
    }
    out.reserve(static_cast<std::size_t>(stop - start));
    return unescape(start, stop, out);
  }
};

// What was built of a text given up on goes, its texts wiped: the text may be a secret.
template <class Value>
std::nullopt_t given_up(Value& partial) {
  wipe_texts(partial);
  return std::nullopt;
}

}  // namespace

std::optional<Json> quick_parse(std::string_view text) {
  Json out;
  if (!QuickParser<Json>(text).document(out)) return given_up(out);
  return out;
}

std::optional<OrderedJson> quick_parse_sorted(std::string_view text) {
  OrderedJson out;
  if (!QuickParser<OrderedJson>(text).document(out)) return given_up(out);
  return out;
}

}  // namespace hv::jr
