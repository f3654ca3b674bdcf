// The one JSON record reader. Every record that arrives from outside (command arguments,
// settings files, tool parameters) is read through it, so that the sentences a user or a
// caller sees for a malformed value are the same everywhere:
//   missing field `port`
//   duplicate field `port`
//   unknown field `x`, expected one of `a`, `b`, `c`
//   invalid type: string "22", expected u16
//   invalid value: integer `65536`, expected u16
//   invalid length 1, expected struct SyncConfig with 11 elements
//
// A record is declared as a table of fields; `read_record` walks an object (in the key
// order of the parsed value) or an array (fields in declaration order) and applies the
// record's rules for unknown keys, repeated keys and the array form.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.h"

#include "lib/expected.h"
#include "lib/secure_buffer.h"

namespace hv {

namespace jr {

// Parses JSON text. Nesting deeper than 128 levels is refused, like a recursion limit.
// With `keep_duplicates`, an object whose text repeats a key records that key's name in the
// hidden member kDuplicatesKey (the parsed value keeps the last occurrence), so that
// records with "a repeated key is refused" can tell.
constexpr std::string_view kDuplicatesKey = "\x01\x01duplicate-keys";
Expected<Json, std::string> parse(std::string_view text, bool keep_duplicates = false);
// The value as a command answers a generic document: an OrderedJson with every object's
// members in byte order, as to_ordered(parse(text)) gives. Text whose keys are already in
// that order (what our writers write) is read straight into it.
Expected<OrderedJson, std::string> parse_sorted(std::string_view text);
// The value with every such mark removed, at any depth: what a generic document is kept as.
Json without_duplicate_marks(Json v);

// How a value shows in an error text: `string "x"`, `integer `5``, `floating point `1.5``,
// `boolean `true``, `null`, `sequence`, `map`.
std::string describe(const Json& v);
std::string invalid_type(const Json& v, std::string_view expected);
std::string invalid_value(const Json& v, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
std::string invalid_length(std::size_t len, std::string_view expected);

template <class T>
struct Reader;  // Reader<T>::read(const Json&) -> Expected<T, std::string>

template <class T>
Expected<T, std::string> read(const Json& v) {
  return Reader<T>::read(v);
}

template <>
struct Reader<std::string> {
  static Expected<std::string, std::string> read(const Json& v) {
    if (!v.is_string()) return unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
};

// Text that may hold any character, NUL included: terminal input, file contents. Every
// other string a command takes is refused when it holds a NUL (see `Args`), since host
// names, user names, paths and commands go on to interfaces that end text at the first one.
struct AnyText : std::string {
  AnyText() = default;
  explicit AnyText(std::string s) : std::string(std::move(s)) {}
};

template <>
struct Reader<AnyText> {
  static Expected<AnyText, std::string> read(const Json& v) {
    if (!v.is_string()) return unexpected(invalid_type(v, "a string"));
    return AnyText(v.get<std::string>());
  }
};

// Where in a value the first string holding a NUL character is: "" for the value itself,
// else the path of member names and indexes ("jumpHosts[0].username"). Nothing when none does.
std::optional<std::string> nul_position(const Json& v);
// The sentence for such a string, naming where it is.
std::string nul_refused(std::string_view position);

// Secrets (passwords, passphrases, key text) are read straight into a wiping string.
template <>
struct Reader<SecureString> {
  static Expected<SecureString, std::string> read(const Json& v) {
    if (!v.is_string()) return unexpected(invalid_type(v, "a string"));
    return secure_copy(v.get_ref<const std::string&>());
  }
};

template <>
struct Reader<bool> {
  static Expected<bool, std::string> read(const Json& v) {
    if (!v.is_boolean()) return unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else return "integer";
}

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Reader<T> {
  static Expected<T, std::string> read(const Json& v) {
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return unexpected(invalid_value(v, int_name<T>()));
      return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        // A value built in code as a signed integer may still be in range.
        if (n < 0 || static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return unexpected(invalid_value(v, int_name<T>()));
        return static_cast<T>(n);
      } else {
        if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
          return unexpected(invalid_value(v, int_name<T>()));
        return static_cast<T>(n);
      }
    }
    return unexpected(invalid_type(v, int_name<T>()));
  }
};

template <>
struct Reader<double> {
  static Expected<double, std::string> read(const Json& v) {
    if (!v.is_number()) return unexpected(invalid_type(v, "f64"));
    return v.get<double>();
  }
};

// A generic document (a vault document, a sync payload) is kept as the page wrote it: the
// marks of repeated keys, left by message parsing for the records that refuse them, go.
template <>
struct Reader<Json> {
  static Expected<Json, std::string> read(const Json& v) { return without_duplicate_marks(v); }
};

// Optional values: null reads as none.
template <class T>
struct Reader<std::optional<T>> {
  static Expected<std::optional<T>, std::string> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Reader<T>::read(v);
    if (!r) return unexpected(std::move(r).error());
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static Expected<std::vector<T>, std::string> read(const Json& v) {
    if (!v.is_array()) return unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto r = Reader<T>::read(e);
      if (!r) return unexpected(std::move(r).error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// One field of a record.
template <class R>
struct Field {
  std::string_view name;
  // Reads the value into the record.
  std::function<Expected<void, std::string>(const Json&, R&)> read;
  // Absent from the object: true when that is allowed (the record's default stays).
  bool optional = false;
};

// Declares a field bound to a member; std::optional members are optional, others required
// unless `has_default` says the record's initial value stands in for an absent key.
template <class R, class M>
Field<R> field(std::string_view name, M R::*member, bool has_default = false) {
  return Field<R>{name,
                  [member](const Json& v, R& r) -> Expected<void, std::string> {
                    auto x = Reader<M>::read(v);
                    if (!x) return unexpected(std::move(x).error());
                    r.*member = std::move(*x);
                    return {};
                  },
                  IsOptional<M>::value || has_default};
}

struct RecordRules {
  std::string_view name;             // "ConnectParams": named "struct ConnectParams" in errors
  bool refuse_unknown = false;       // unknown keys fail instead of being skipped
  bool refuse_duplicates = false;    // needs a value parsed with keep_duplicates
  bool allow_array = true;           // the fields' values in declaration order
  std::size_t min_array = SIZE_MAX;  // fewest elements of the array form (default: all fields)
};

std::string struct_expected(std::string_view name);
std::string struct_with_elements(std::string_view name, std::size_t n);
bool has_duplicate(const Json& object, std::string_view key);

template <class R>
Expected<R, std::string> read_record(const Json& v, const RecordRules& rules,
                                     std::span<const Field<R>> fields, R record = R{}) {
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      if (key == kDuplicatesKey) continue;
      std::size_t i = 0;
      while (i < fields.size() && fields[i].name != key) ++i;
      if (i == fields.size()) {
        if (rules.refuse_unknown) {
          std::vector<std::string_view> names;
          for (const auto& f : fields) names.push_back(f.name);
          return unexpected(unknown_field(key, names));
        }
        continue;
      }
      if (rules.refuse_duplicates && has_duplicate(v, key)) return unexpected(duplicate_field(key));
      auto r = fields[i].read(it.value(), record);
      if (!r) return unexpected(std::move(r).error());
      seen[i] = true;
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && !fields[i].optional) return unexpected(missing_field(fields[i].name));
    return record;
  }
  if (v.is_array() && rules.allow_array) {
    std::size_t need = rules.min_array == SIZE_MAX ? fields.size() : rules.min_array;
    if (v.size() < need)
      return unexpected(invalid_length(v.size(), struct_with_elements(rules.name, fields.size())));
    if (v.size() > fields.size())
      return unexpected(invalid_length(v.size(), "fewer elements in array"));
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto r = fields[i].read(v[i], record);
      if (!r) return unexpected(std::move(r).error());
    }
    return record;
  }
  return unexpected(invalid_type(v, struct_expected(rules.name)));
}

template <class R, std::size_t N>
Expected<R, std::string> read_record(const Json& v, const RecordRules& rules,
                                     const std::array<Field<R>, N>& fields, R record = R{}) {
  return read_record<R>(v, rules, std::span<const Field<R>>(fields.data(), N), std::move(record));
}

}  // namespace jr
}  // namespace hv
