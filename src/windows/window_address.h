// The address and label of a detached terminal window. Kept apart from the command bodies
// so that the address rules can be tested without a window shell.
#pragma once

#include <string>
#include <string_view>

#include "lib/encoding.h"  // percent_encode_query_value

namespace hv {

std::string detached_window_label(std::string_view tab_id);

// "index.html?detached={}&conn={}&kind={}" with each value percent-encoded.
std::string detached_window_address(std::string_view tab_id, std::string_view connection_id,
                                    std::string_view kind);

}  // namespace hv
