#include "platform/linux_file.h"

#include <fcntl.h>

void linux_file_no_atime(int fd) {
  if (fd < 0) return;
  int fl = fcntl(fd, F_GETFL);
  // EPERM (not the owner) leaves the flags as they were.
  if (fl >= 0 && !(fl & O_NOATIME)) fcntl(fd, F_SETFL, fl | O_NOATIME);
}
