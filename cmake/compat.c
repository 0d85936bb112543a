// Names that code compiled against glibc 2.32 and later headers refers to, for the release
// add-on, which is linked against glibc 2.31 so that it loads on Debian 11. Each is local to
// the add-on (the version script exports nothing of it).

// libstdc++ headers skip atomic reference counts while this is set; never set here, so the
// counts stay atomic always (what glibc 2.31 and older did).
char __libc_single_threaded = 0;

// The C++ runtime's std::random_device draws from arc4random where the build machine's glibc
// has it (2.36 and later). The same from the kernel's getrandom (glibc 2.25), or /dev/urandom.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

uint32_t arc4random(void) {
  uint32_t value;
  size_t got = 0;
  while (got < sizeof value) {
    ssize_t n = getrandom((char *)&value + got, sizeof value - got, 0);
    if (n > 0) {
      got += (size_t)n;
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == sizeof value) return value;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  got = 0;
  while (fd >= 0 && got < sizeof value) {
    ssize_t n = read(fd, (char *)&value + got, sizeof value - got);
    if (n > 0) {
      got += (size_t)n;
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  if (fd >= 0) close(fd);
  // arc4random has no way to report failure: glibc's own aborts too.
  if (got != sizeof value) abort();
  return value;
}
