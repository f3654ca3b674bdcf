// Arbitrary line speeds through the kernel's termios2 interface (BOTHER), kept in a file of
// its own: the kernel's termios headers cannot share a file with the C library's.
#pragma once

#include <cstdint>
#include <utility>

namespace hv::termios2 {

// Returns the errno of a failure, 0 on success.
int set_speed(int fd, std::uint32_t baud);
// The input and output speeds in bits per second that the terminal reports; both 0 when
// it cannot be asked.
std::pair<std::uint32_t, std::uint32_t> get_speed(int fd);

}  // namespace hv::termios2
