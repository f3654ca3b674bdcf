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

// The `OrderedJson` of a `Json` that is no longer needed, members in its sorted order. The
// library's conversion copies every text; this one moves them, and frees each member of the
// source as it goes: a large document (a vault's, with its key texts) is neither copied nor
// left behind whole in freed memory.
inline OrderedJson to_ordered(Json&& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      OrderedJson out = OrderedJson::object();
      auto& members = out.get_ref<OrderedJson::object_t&>();
      auto& source = value.get_ref<Json::object_t&>();
      members.reserve(source.size());
      while (!source.empty()) {
        auto node = source.extract(source.begin());
        members.emplace_back(std::move(node.key()), to_ordered(std::move(node.mapped())));
      }
      return out;
    }
    case Json::value_t::array: {
      OrderedJson out = OrderedJson::array();
      auto& items = out.get_ref<OrderedJson::array_t&>();
      auto& source = value.get_ref<Json::array_t&>();
      items.reserve(source.size());
      for (auto& item : source) items.push_back(to_ordered(std::move(item)));
      source.clear();
      return out;
    }
    case Json::value_t::string: return OrderedJson(std::move(value.get_ref<std::string&>()));
    default: return OrderedJson(value);
  }
}

}  // namespace hv
