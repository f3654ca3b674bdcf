// Arbitrary line speeds through TCGETS2/TCSETS2 (see termios2.h).
#include "serial/termios2.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace hv::termios2 {

int set_speed(int fd, std::uint32_t baud) {
  struct termios2 t {};
  if (::ioctl(fd, TCGETS2, &t) != 0) return errno;
  // The input speed has a CBAUD field of its own, IBSHIFT bits higher. Both fields are cleared
  // first, since leftover bits would mix with BOTHER into another speed code and the numeric
  // speeds below would not count.
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  if (::ioctl(fd, TCSETS2, &t) != 0) return errno;
  return 0;
}

std::pair<std::uint32_t, std::uint32_t> get_speed(int fd) {
  struct termios2 t {};
  if (::ioctl(fd, TCGETS2, &t) != 0) return {0, 0};
  return {t.c_ispeed, t.c_ospeed};
}

}  // namespace hv::termios2
