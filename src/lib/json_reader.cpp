/*
 * Turns JSON text into values, and words the sentences that tell why a value was refused. Parsing
 * tries the quick reader first; when that gives up, nlohmann's event parser drives a builder that
 * keeps a stack of open containers and moves each finished one into its parent. Repeated keys
 * travel inside the value, as a hidden member written when an object closes, which the later
 * helpers look up, skip or strip. Those helpers keep no state: the readers in the header call them
 * with the value at hand.
 */
#include "lib/json_reader.h"

#include <cmath>
#include <fmt/format.h>
#include <set>

#include "lib/json_quick.h"
#include "lib/json_secure.h"

namespace hv::jr {

namespace {

// Builds the value tree from parser events, counting depth and noting repeated keys.
class Builder : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(bool keep_dups) : keep_dups_(keep_dups) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool b) override { return put(Json(b)); }
  bool number_integer(number_integer_t n) override { return put(Json(n)); }
  bool number_unsigned(number_unsigned_t n) override { return put(Json(n)); }
  bool number_float(number_float_t n, const string_t&) override { return put(Json(n)); }
  bool string(string_t& s) override { return put(Json(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // Arrives before the member's value, so the name waits in the frame until `put` uses it. An
  // earlier member of that name is already placed by then: in {"a":1,"a":2} the second "a" finds
  // the first and is noted. The set holds a name once, however often it repeats.
  bool key(string_t& k) override {
    auto& f = stack_.back();
    if (keep_dups_ && f.value.contains(k)) f.dups.insert(k);
    f.key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // "[json.exception.parse_error.101] parse error at ..." becomes "parse error at ...": the 2
    // skips the bracket and the space.
    error_ = e.what();
    // nlohmann prefixes "[json.exception.parse_error.101] parse error at ..."; keep the sentence.
    if (auto p = error_.find("] "); p != std::string::npos) error_ = error_.substr(p + 2);
    return false;
  }

  Json root;
  std::string error_;

 private:
  // One container still open. `key` is the member name waiting for its value and stays empty for
  // an array.
  struct Frame {
    Json value;
    std::string key;
    std::set<std::string> dups;
  };
  // Places a finished value: in the innermost open container, or as the root when none is open.
  bool put(Json v) {
    if (stack_.empty()) { root = std::move(v); return true; }
    auto& f = stack_.back();
    if (f.value.is_array()) {
      f.value.push_back(std::move(v));
      return true;
    }
    // A repeated key replaces the earlier value, which may be a password.
    if (auto earlier = f.value.find(f.key); earlier != f.value.end()) wipe_texts(*earlier);
    f.value[f.key] = std::move(v);
    return true;
  }
  // Checked before the push, so 128 containers may be open at once and the 129th is refused.
  // Returning false ends the parse without a `parse_error` event, so the text set here is the one
  // reported.
  bool open(Json v) {
    if (stack_.size() >= static_cast<std::size_t>(kMaxNesting)) {
      error_ = "recursion limit exceeded";
      return false;
    }
    stack_.push_back(Frame{std::move(v), {}, {}});
    return true;
  }
  bool close() {
    // The frame must leave the stack before `put` runs, or the container would be placed into
    // itself instead of its parent.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (!f.dups.empty()) {
      Json names = Json::array();
      for (const auto& d : f.dups) names.push_back(d);
      f.value[std::string(kDuplicatesKey)] = std::move(names);
    }
    return put(std::move(f.value));
  }
  bool keep_dups_;
  std::vector<Frame> stack_;
};

// A whole number keeps a sign of being a float: 5.0 formats as "5" and becomes "5.0", while
// "1e+30" has its exponent and stays. NaN and the infinities go first, since they would otherwise
// gain ".0" too.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

Expected<Json, std::string> parse(std::string_view text, bool keep_duplicates) {
  // The quick reader does not note repeated keys; those callers read small records anyway.
  if (!keep_duplicates) {
    if (auto quick = quick_parse(text)) return std::move(*quick);
  }
  Builder b(keep_duplicates);
  // The last argument makes the parser strict: anything but white space after the value is an
  // error.
  bool ok = Json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true);
  if (!ok) return unexpected(b.error_.empty() ? std::string("invalid JSON") : b.error_);
  return std::move(b.root);
}

Expected<OrderedJson, std::string> parse_sorted(std::string_view text) {
  // Nothing here means unsorted or repeated keys as well as malformed text, so the full route
  // decides whether it is an error.
  if (auto quick = quick_parse_sorted(text)) return std::move(*quick);
  auto parsed = parse(text);
  if (!parsed) return unexpected(std::move(parsed).error());
  return to_ordered(std::move(*parsed));
}

namespace {
// The mark goes before the members are walked, so the walk never enters it; erasing an absent key
// does nothing.
void drop_duplicate_marks(Json& v) {
  if (v.is_object()) {
    v.erase(std::string(kDuplicatesKey));
    for (auto& member : v) drop_duplicate_marks(member);
  } else if (v.is_array()) {
    for (auto& element : v) drop_duplicate_marks(element);
  }
}
}  // namespace

Json without_duplicate_marks(Json v) {
  drop_duplicate_marks(v);
  return v;
}

std::string describe(const Json& v) {
  switch (v.type()) {
    // Dumped as JSON, so the text appears quoted and with its control characters escaped.
    case Json::value_t::string: return "string " + Json(v.get<std::string>()).dump();
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::null: return "null";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}
std::string invalid_value(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}
// Each level puts its own step before the path found below it. For a NUL in the username of the
// first jump host, the string gives "", its object "username", the array "[0].username" and the
// outer object "jumpHosts[0].username": a dot goes in only before a member name.
std::optional<std::string> nul_position(const Json& v) {
  if (v.is_string()) {
    if (v.get_ref<const std::string&>().find('\0') != std::string::npos) return std::string();
    return std::nullopt;
  }
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The mark lists key names, not content of the document.
      if (it.key() == kDuplicatesKey) continue;
      if (auto inner = nul_position(it.value()))
        return inner->empty() || inner->front() == '[' ? it.key() + *inner : it.key() + "." + *inner;
    }
    return std::nullopt;
  }
  if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto inner = nul_position(v[i]))
        return fmt::format("[{}]{}{}", i, inner->empty() || inner->front() == '[' ? "" : ".", *inner);
    }
  }
  return std::nullopt;
}

std::string nul_refused(std::string_view position) {
  std::string what = position.empty() ? std::string("the text") : fmt::format("`{}`", position);
  return fmt::format("{} contains a NUL character (U+0000), which is refused: the text would be cut short where it "
                     "is passed on",
                     what);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
  if (expected.size() == 1) return fmt::format("unknown field `{}`, expected `{}`", name, expected[0]);
  if (expected.size() == 2)
    return fmt::format("unknown field `{}`, expected `{}` or `{}`", name, expected[0], expected[1]);
  std::string list;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("`{}`", expected[i]);
  }
  return fmt::format("unknown field `{}`, expected one of {}", name, list);
}

std::string invalid_length(std::size_t len, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", len, expected);
}

std::string struct_expected(std::string_view name) { return fmt::format("struct {}", name); }
std::string struct_with_elements(std::string_view name, std::size_t n) {
  return fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s");
}

// False also when the value was parsed without `keep_duplicates`, as no mark exists then.
bool has_duplicate(const Json& object, std::string_view key) {
  auto it = object.find(kDuplicatesKey);
  if (it == object.end() || !it->is_array()) return false;
  for (const auto& d : *it)
    if (d.is_string() && d.get_ref<const std::string&>() == key) return true;
  return false;
}

}  // namespace hv::jr
