// The process-wide set of transfer ids whose cancellation the web UI asked for. Transfers
// poll it between pieces of work.
#pragma once

#include <string>

namespace hv {

void cancel_transfer(const std::string& transfer_id);
bool is_transfer_cancelled(const std::string& transfer_id);
void forget_cancelled_transfer(const std::string& transfer_id);

}  // namespace hv
