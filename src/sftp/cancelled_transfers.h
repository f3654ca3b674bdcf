// The process-wide set of transfer ids whose cancellation the web UI asked for. Transfers
// poll it between pieces of work.
//
// A worker holds its id (`TransferIdHold`) for as long as it runs and forgets it at every
// end, orderly or not. A cancelled id that no worker holds is dropped `kCancelledIdKeep`
// after its cancel: long enough for a cancel that reaches us before its transfer starts,
// short enough that the set never grows with every id ever cancelled.
#pragma once

#include <chrono>
#include <string>

namespace hv {

inline constexpr std::chrono::minutes kCancelledIdKeep{5};

void cancel_transfer(const std::string& transfer_id);
bool is_transfer_cancelled(const std::string& transfer_id);
void forget_cancelled_transfer(const std::string& transfer_id);

// Drops the ids no worker holds whose cancel is older than kCancelledIdKeep at `now`
// (every call above does this itself with the current time).
void expire_cancelled_transfers(std::chrono::steady_clock::time_point now);
std::size_t cancelled_transfer_count();

class TransferIdHold {
 public:
  explicit TransferIdHold(std::string transfer_id);
  ~TransferIdHold();
  TransferIdHold(const TransferIdHold&) = delete;
  TransferIdHold& operator=(const TransferIdHold&) = delete;

 private:
  std::string id_;
};

}  // namespace hv
