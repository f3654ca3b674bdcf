// Strict equality of two JSON values, for tests that hold two readers to the same result:
// Json's == takes 1 and 1u, or 0.0 and -0.0, as equal; this wants the same type at every
// depth, the same members in the same order, and floats bit for bit.
#pragma once

#include <cstring>

#include "lib/json.h"

namespace hv::test {

template <class A, class B>
bool same_json(const A& a, const B& b) {
  if (static_cast<int>(a.type()) != static_cast<int>(b.type())) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      auto j = b.begin();
      for (auto i = a.begin(); i != a.end(); ++i, ++j)
        if (i.key() != j.key() || !same_json(i.value(), j.value())) return false;
      return true;
    }
    case Json::value_t::array:
      if (a.size() != b.size()) return false;
      for (std::size_t k = 0; k < a.size(); ++k)
        if (!same_json(a[k], b[k])) return false;
      return true;
    case Json::value_t::number_float: {
      double x = a.template get<double>(), y = b.template get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default: return a.dump() == b.dump();
  }
}

}  // namespace hv::test
