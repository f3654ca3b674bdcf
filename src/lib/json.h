// The two JSON value types of the program.
//
// `Json` keeps an object's members sorted by key. It is what the parser gives and what
// generic documents use (command arguments as read, the vault document, settings read back),
// so their members come out in byte order whoever built them.
//
// `OrderedJson` keeps members in the order they were added. Every answer of a command and
// every event payload is one, so a record with fixed fields is written in the order of its
// fields: a record's writer adds its keys in declaration order. Converting a `Json` into an
// `OrderedJson` keeps the sorted order, so a generic document stays sorted on its way out.
#pragma once

#include <nlohmann/json.hpp>

namespace hv {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

}  // namespace hv
