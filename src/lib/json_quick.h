// A quick reader for well-formed JSON, in front of the full parser of jr::parse.
//
// nlohmann's lexer reads one character at a time and copies each into two buffers, about
// 8 ms for a 1.3 MiB vault document; this reader scans texts in runs and builds the value in
// place. It takes only what it can read exactly as the full parser would (same value, same
// number types, last value of a repeated key) and gives up on anything else: malformed text,
// a byte order mark, numbers out of range, nesting deeper than jr::parse allows. The caller
// then runs the full parser, so every error text and every corner case stays that parser's.
#pragma once

#include <optional>
#include <string_view>

#include "lib/json.h"

namespace hv::jr {

// Containers nested deeper than this are refused (jr::parse's "recursion limit exceeded").
inline constexpr int kMaxNesting = 128;

// The value of `text`, or nullopt when the full parser has to decide.
std::optional<Json> quick_parse(std::string_view text);
// The same value built as an OrderedJson, for text whose every object lists its keys in
// strictly ascending byte order (what our writers write): nullopt for any other text, which
// to_ordered(parse) then decides. Gives the very value that conversion gives, without
// building the Json first.
std::optional<OrderedJson> quick_parse_sorted(std::string_view text);

}  // namespace hv::jr
