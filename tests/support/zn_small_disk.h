// A full disk under one folder: a small tmpfs mounted over it in a mount namespace of the
// calling thread's own (the children it starts share it), filled by a filler file and given
// room again by shrinking that file. Needs root.
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zn_test {

class SmallDisk {
 public:
  SmallDisk() = default;
  SmallDisk(const SmallDisk &) = delete;
  SmallDisk &operator=(const SmallDisk &) = delete;
  ~SmallDisk() {
    if (filler_ >= 0) close(filler_);
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }

  // Mounts a tmpfs of kb KiB over path (made when missing). False with why() telling the reason
  // when this cannot be done here.
  bool mount_at(const std::string &path, long kb) {
    path_ = path;
    mkdir(path.c_str(), 0700);
    if (geteuid() != 0) return fail("a tmpfs in a private mount namespace needs root");
    if (unshare(CLONE_NEWNS) != 0) return fail(std::string("unshare(CLONE_NEWNS): ") + strerror(errno));
    // Nothing mounted from here on may reach the namespace the test was started in.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return fail(std::string("making the mounts private: ") + strerror(errno));
    std::string opts = "size=" + std::to_string(kb) + "k,mode=0700";
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, opts.c_str()) != 0)
      return fail(std::string("mounting a tmpfs: ") + strerror(errno));
    mounted_ = true;
    return true;
  }

  // Takes every free page with the filler file. True once the disk is full.
  bool fill() {
    if (filler_ < 0) filler_ = open((path_ + "/.filler").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (filler_ < 0) return false;
    std::vector<char> page((size_t)page_size(), 'f');
    off_t at = lseek(filler_, 0, SEEK_END);
    // Whole pages at page offsets: a write takes its page or fails with nothing written.
    while (pwrite(filler_, page.data(), page.size(), at) == (ssize_t)page.size()) at += (off_t)page.size();
    return errno == ENOSPC;
  }

  // Gives pages of the filler back (all of them with -1).
  bool give_back(long pages) {
    if (filler_ < 0) return true;
    off_t size = lseek(filler_, 0, SEEK_END);
    off_t keep = pages < 0 ? 0 : size - (off_t)pages * page_size();
    return ftruncate(filler_, keep < 0 ? 0 : keep) == 0;
  }

  static long page_size() { return sysconf(_SC_PAGESIZE); }
  const std::string &why() const { return why_; }

 private:
  bool fail(const std::string &why) {
    why_ = why;
    return false;
  }
  std::string path_, why_;
  bool mounted_ = false;
  int filler_ = -1;
};

}  // namespace zn_test
