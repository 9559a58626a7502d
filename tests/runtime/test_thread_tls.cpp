// The static thread-local block each program asks of every thread it starts. A file of its own:
// it reads the built programs, which makes it a system test, and the thread tests stay unit tests.
#include <gtest/gtest.h>
#include <elf.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "tests/support/zn_test.h"

namespace {

// The bytes of the static thread-local block a program asks of every thread (its PT_TLS size);
// -1 when the file is no 64-bit ELF.
long long elf_tls_bytes(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  Elf64_Ehdr eh;
  long long tls = -1;
  if (pread(fd, &eh, sizeof eh, 0) == (ssize_t)sizeof eh && memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
      eh.e_ident[EI_CLASS] == ELFCLASS64) {
    tls = 0;
    for (int i = 0; i < eh.e_phnum; i++) {
      Elf64_Phdr ph;
      if (pread(fd, &ph, sizeof ph, (off_t)(eh.e_phoff + (Elf64_Off)i * eh.e_phentsize)) != (ssize_t)sizeof ph) {
        tls = -1;
        break;
      }
      if (ph.p_type == PT_TLS) tls = (long long)ph.p_memsz;
    }
  }
  close(fd);
  return tls;
}

// glibc clears a new thread's whole static thread-local block, so every thread of the server,
// each idle reader's too, holds its pages whether it uses them or not: the large per-thread
// buffers are made on first use instead, and the block stays a small part of one page.
TEST(ThreadTls, TheProgramsAskLittleStaticThreadLocalRoomOfEachThread) {
  for (const char *name : {"zarvonews", "ombrixauth", "kembly"}) {
    long long tls = elf_tls_bytes(zn_test::built_program(name));
    ASSERT_GE(tls, 0) << name;
    EXPECT_LE(tls, 2048) << name;
  }
}

}  // namespace
