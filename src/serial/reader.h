// The reader thread of one open serial port: a plain operating-system thread, the only
// user of the port. Each pass it hands queued writes and break pulses to the port as far
// as the port takes them, then waits at most 10 ms for input and turns each read into one
// chunk: session log, Scrollback, "ssh://data". Writes never hold reading up: while the
// port takes no more bytes (full, or held back by flow control) the thread goes on
// reading and checking the stop flag, and queued messages keep their order.
// It ends when the stop flag is set (silently), when a write or DTR change fails
// ("Write failed: {}") or when reading fails or the device hangs up ("Serial port closed:
// {}"); it then releases the port and closes the write channel before "ssh://closed".
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "lib/app_error.h"
#include "lib/app_handle.h"
#include "serial/serial_port.h"
#include "serial/write_queue.h"
#include "ssh/terminal_output.h"

namespace hv {

inline constexpr std::chrono::milliseconds kSerialPollTimeout{10};
inline constexpr std::chrono::milliseconds kSerialBreakPulse{120};
inline constexpr std::size_t kSerialReadSize = 4096;

// Everything the thread owns or shares.
struct SerialReaderParts {
  std::unique_ptr<PortIo> port;
  std::shared_ptr<SerialWriteQueue> writes;
  std::shared_ptr<std::atomic<bool>> stop;
  SharedScrollback scrollback;
  std::string connection_id;
  std::shared_ptr<AppHandle> app;
};

// The loop; returns the end reason (empty when stopped by the flag).
std::string run_serial_reader(SerialReaderParts& parts);

// The thread's body: the loop, then the port and the write channel are let go of,
// `released` is fulfilled, and a non-empty reason is emitted as "ssh://closed".
void serial_reader_thread(SerialReaderParts& parts, std::promise<void>& released);

// Starts `job` on a thread that nobody joins; the errno of a failure, 0 on success.
using ThreadLauncher = std::function<int(std::function<void()>)>;
int launch_detached_thread(std::function<void()> job);

// Starts the reader thread. Its future is ready once the thread has let go of the port.
// When no thread can be started the port is released at once and the error names it.
AppResult<std::shared_future<void>> start_serial_reader(SerialReaderParts parts, const std::string& port_name,
                                                        const ThreadLauncher& launch = launch_detached_thread);

}  // namespace hv
