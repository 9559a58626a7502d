// The install-script commands that act on files: copy with checksum records and "new" staging,
// delete, mkdir, exist, set, the default configuration file, loadconf, makelog, the
// administrator file and the delayed folder removal.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/emsg.h"
#include "news/server/ninstall_int.h"
#include "runtime/coding.h"
#include "runtime/dir.h"
#include "runtime/lib_file.h"
#include "runtime/lib_match.h"
#include "runtime/pwhash.h"

namespace {

// Tab-separated lines of a file name and its decimal checksum, kept in the same folder as the
// files they describe.
const char *const k_checksum_file = "checksum.dat";
const char *const k_upstream = "news.example.invalid";

// Follows links, so a link to a folder counts as a folder; a path that can't be read counts as
// none.
bool is_dir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat, so a link whose target is missing still exists here. ni_copy then treats it as an
// occupied target, and ni_delay_delete_run can tell whether the name itself is gone.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Keeps the trailing separator, so folder_of and name_of put together give the path back:
// "a/b.txt" splits into "a/" and "b.txt". A bare name gives "", which join treats as no folder at
// all.
std::string folder_of(const std::string &path) {
  size_t at = path.find_last_of("/\\");
  return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}

std::string name_of(const std::string &path) {
  size_t at = path.find_last_of("/\\");
  return at == std::string::npos ? path : path.substr(at + 1);
}

// Adds a '/' only when the folder lacks one, so both "a" and "a/" joined with "b" give "a/b".
std::string join(const std::string &folder, const std::string &name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// '\' read as '/', as every path of this system.
std::string slashes(const char *text) {
  std::string s = text;
  for (char &c : s)
    if (c == '\\') c = '/';
  return s;
}

// Copies src over dst through a temporary file renamed into place, so a running program or a
// reader never sees half a file; the copy keeps the source's permission bits (programs stay
// executable). 1, or 0 with the reason in why.
int copy_file(const std::string &src, const std::string &dst, std::string &why) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    why = strerror(errno);
    return 0;
  }
  struct stat st;
  if (fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    why = strerror(S_ISDIR(st.st_mode) ? EISDIR : errno);
    close(in);
    return 0;
  }
  // Drops set-id bits and write permission for group and others: 0664 becomes 0644 and 04775
  // becomes 0755.
  mode_t mode = st.st_mode & 0755;
  // The temporary file sits beside dst because rename can't cross file systems.
  std::string tmp = dst + ".zn_new";
  // A leftover from an interrupted copy would make the O_EXCL open below fail.
  unlink(tmp.c_str());
  // Created readable by the owner only; the final mode is set once the whole content is written.
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    why = strerror(errno);
    close(in);
    return 0;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    // write may take fewer bytes than asked for, so the rest of the block is offered again from
    // where it stopped.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, (size_t)(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  // Saved now because the close calls and the unlink below can change errno before the reason is
  // put into why.
  int err = errno;
  // fchmod sets the mode whatever the umask. The fsync comes before the rename so that the new
  // name isn't given to data that has yet to reach the disk.
  if (ok && (fchmod(out, mode) != 0 || fsync(out) != 0)) ok = false, err = errno;
  // The close comes first in the condition so that it runs even after a failure; its own error
  // counts only if nothing failed earlier, which keeps the first reason.
  if (close(out) != 0 && ok) ok = false, err = errno;
  close(in);
  if (ok && rename(tmp.c_str(), dst.c_str()) != 0) ok = false, err = errno;
  if (!ok) {
    why = strerror(err);
    unlink(tmp.c_str());
    return 0;
  }
  lib_fsync_dir(dst.c_str());
  return 1;
}

// The folder's checksum.dat records, malformed lines left out.
std::vector<std::pair<std::string, std::string>> checksum_records(const std::string &folder) {
  std::vector<std::pair<std::string, std::string>> out;
  FILE *f = fopen(join(folder, k_checksum_file).c_str(), "re");
  // A folder without checksum.dat simply has no records.
  if (!f) return out;
  char line[NI_BUF];
  while (fgets(line, sizeof line, f)) {
    std::vector<std::string> fields;
    std::string cur;
    for (const char *p = line;; p++) {
      // The end of the string also closes the last field, so a final line without a line break
      // still counts. Empty fields are dropped, so several tabs act as one, and spaces stay part
      // of the name.
      if (!*p || *p == '\t' || *p == '\r' || *p == '\n') {
        if (!cur.empty()) fields.push_back(cur);
        cur.clear();
        if (!*p) break;
      } else {
        cur += *p;
      }
    }
    if (fields.size() == 2) out.emplace_back(fields[0], fields[1]);
  }
  fclose(f);
  return out;
}

// Records name's checksum in the folder's checksum.dat, replacing its old line.
int checksum_store(const std::string &folder, const std::string &name, unsigned sum) {
  std::string text;
  for (auto &r : checksum_records(folder))
    if (strcasecmp(r.first.c_str(), name.c_str()) != 0) text += r.first + "\t" + r.second + "\n";
  text += name + "\t" + std::to_string(sum) + "\n";
  std::string path = join(folder, k_checksum_file);
  if (!lib_file_replace_text(path.c_str(), text.c_str(), 0755)) {
    ni_error("Failed to write (%s), %s", path.c_str(), strerror(errno));
    return 0;
  }
  return 1;
}

// -1 no record, 0 unchanged since it was installed, 1 changed.
int checksum_changed(const std::string &target) {
  std::string name = name_of(target);
  for (auto &r : checksum_records(folder_of(target)))
    if (strcasecmp(r.first.c_str(), name.c_str()) == 0)
      return strtoul(r.second.c_str(), nullptr, 10) == ni_checksum(target.c_str()) ? 0 : 1;
  return -1;
}

// Only '*' and '?' make a name a pattern. A name with just '[' is taken literally, although
// fnmatch reads brackets as a set once one of the other two is present.
bool wild(const std::string &t) { return t.find_first_of("*?") != std::string::npos; }

// What ni_copy does when the target exists: KEEP leaves it, OVERWRITE replaces it, and CHECK
// replaces it unless its checksum differs from the recorded one. CHECK also records the checksum
// of what it installs.
enum copy_mode { KEEP, OVERWRITE, CHECK };

int delete_in(const std::string &folder, const std::string &pattern, bool recursive);

// Removes what folder/pattern names below folder; folder itself stays.
int delete_in(const std::string &folder, const std::string &pattern, bool recursive) {
  DIR *d = opendir(folder.c_str());
  // A folder that is missing or can't be opened counts as nothing to delete, not as a failure.
  if (!d) return 1;
  // The names are collected before anything is removed, so the folder doesn't change while readdir
  // walks it and no handle stays open during the recursion.
  std::vector<std::string> names;
  while (dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
  closedir(d);
  for (const std::string &n : names) {
    std::string path = join(folder, n);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    // A link is removed as a link, never followed.
    if (S_ISDIR(st.st_mode)) {
      if (!recursive) continue;
      // The pattern applies to files at every level, not to folder names. rmdir then removes the
      // subfolder only if that left it empty; otherwise it stays and the failure is reported.
      delete_in(path, pattern, true);
      if (rmdir(path.c_str()) == 0) ni_inform("Removed dir (%s)", path.c_str());
      else ni_error("Failed to remove dir (%s), %s", path.c_str(), strerror(errno));
      continue;
    }
    // An empty pattern matches every file.
    if (!pattern.empty() && fnmatch(pattern.c_str(), n.c_str(), 0) != 0) continue;
    if (unlink(path.c_str()) == 0) ni_inform("Removed (%s)", path.c_str());
    else ni_error("Failed to remove file (%s), %s", path.c_str(), strerror(errno));
  }
  return 1;
}

// A value the configuration file carries between double quotes.
bool quotable(const std::string &v) {
  // A double quote would end the value early in the written file and a line break would start a
  // new setting. The cast keeps bytes above 127, as in UTF-8 text, from looking negative and being
  // refused.
  for (char c : v)
    if (c == '"' || (unsigned char)c < 32) return false;
  return true;
}

// Folders waiting for removal, without exact duplicates: filled by ni_delay_delete_add, worked off
// and emptied by ni_delay_delete_run.
std::vector<std::string> g_delayed;

}  // namespace

unsigned ni_checksum(const char *path) {
  FILE *f = fopen(path, "rbe");
  // An empty file adds up to 0 as well, so 0 alone doesn't tell that reading failed.
  if (!f) return 0;
  unsigned sum = 0;
  unsigned char block[1024];
  size_t n;
  // The padding can't run past the block, because 1024 is a multiple of 4 and only a shorter read
  // needs it. The bytes 01 02 03 04 05 become the words 0x04030201 and 0x00000005, with the sum
  // 0x04030206; larger sums wrap around at 32 bits.
  while ((n = fread(block, 1, sizeof block, f)) > 0) {
    while (n % 4) block[n++] = 0;
    for (size_t i = 0; i < n; i += 4) sum += coding_get32(block + i);
  }
  fclose(f);
  return sum;
}

// Takes source, destination and mode from p[1] to p[3]; words left out of the line must arrive as
// empty strings, not NULL, since they are read unchecked. A file that fails to copy is reported
// and the loop goes on, so the command still returns 1; only missing words or a source that isn't
// there return 0.
int ni_copy(ni_script *s, const char *const *p) {
  dmsg("ni_copy(%s,%s,%s)\n", p[1], p[2], p[3]);
  if (!p[1][0] || !p[2][0]) return ni_script_error(), 0;
  // Without a third word, or with one that is neither "check" nor true, existing files are left
  // alone.
  copy_mode mode = KEEP;
  if (!strcasecmp(p[3], "check")) mode = CHECK;
  else if (p[3][0] && lib_str_true(p[3])) mode = OVERWRITE;

  std::string source = slashes(p[1]);
  std::string dest = slashes(p[2]);
  std::string folder = folder_of(source);
  std::string pattern = name_of(source);
  std::vector<std::string> files;
  if (wild(pattern)) {
    if (DIR *d = opendir(folder.empty() ? "." : folder.c_str())) {
      while (dirent *e = readdir(d)) {
        // Names starting with a dot are never matched by a pattern, which also leaves out "." and
        // "..".
        if (e->d_name[0] == '.' || fnmatch(pattern.c_str(), e->d_name, 0) != 0) continue;
        if (!is_dir(join(folder, e->d_name))) files.push_back(e->d_name);
      }
      closedir(d);
    }
    // readdir gives names in no fixed order; sorting makes the copies and their messages come in
    // the same order on each run.
    std::sort(files.begin(), files.end());
  } else if (exists(source)) {
    files.push_back(pattern);
  }
  if (files.empty()) {
    // A '*' pattern that matches nothing is only mentioned and the script goes on, whereas a
    // missing plain file fails the command.
    if (source.find('*') != std::string::npos) {
      ni_inform("Failed to copy (%s), %s", source.c_str(), strerror(ENOENT));
      return 1;
    }
    ni_error("Failed to copy (%s), %s", source.c_str(), strerror(ENOENT));
    return 0;
  }
  // An existing folder receives the files under their own names; otherwise the destination is
  // itself the new file's name. "bin/tool" copied to "/opt/x" becomes "/opt/x/tool" if that folder
  // exists, else the file "/opt/x".
  bool into = is_dir(dest);
  for (const std::string &f : files) {
    std::string from = join(folder, f);
    std::string target = into ? join(dest, f) : dest;
    if (exists(target)) {
      if (mode == KEEP) {
        dmsg("Kept (%s)\n", target.c_str());
        continue;
      }
      // An installed file changed since it was installed stays; the new one waits in "new/".
      if (mode == CHECK && checksum_changed(target) == 1) {
        // For "/opt/x/a.conf" the new version goes to "/opt/x/new/a.conf". The old record is left
        // as it is, so the edited file still counts as changed at the next upgrade.
        std::string staged = join(folder_of(target) + "new", name_of(target));
        lib_mkdir_parents(staged.c_str(), 0700);
        std::string why;
        if (!copy_file(from, staged, why)) {
          ni_error("Failed to copy (%s) to (%s), %s", from.c_str(), staged.c_str(), why.c_str());
          continue;
        }
        ni_inform("Copied (%s) to (%s)", from.c_str(), staged.c_str());
        // Counted only after a successful copy, so it tells how many new versions are waiting.
        s->staged++;
        continue;
      }
    }
    std::string why;
    if (!copy_file(from, target, why)) {
      ni_error("Failed to copy (%s) to (%s), %s", from.c_str(), target.c_str(), why.c_str());
      continue;
    }
    ni_inform("Copied (%s) to (%s)", from.c_str(), target.c_str());
    // Summed from the target just written, so the next "check" copy sees it as unchanged until
    // somebody edits it.
    if (mode == CHECK) checksum_store(folder_of(target), name_of(target), ni_checksum(target.c_str()));
  }
  return 1;
}

// A file or link is unlinked directly, while a folder is emptied through delete_in and stays
// itself. Single failures are reported but still return 1, as does a path that doesn't exist.
int ni_delete(ni_script *, const char *const *p) {
  dmsg("ni_delete(%s,%s)\n", p[1], p[2]);
  if (!p[1][0]) return ni_script_error(), 0;
  std::string path = slashes(p[1]);
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) && !strcmp(real, "/")) {
    ni_error("Refusing to delete in (%s)", path.c_str());
    return 0;
  }
  std::string pattern;
  if (wild(name_of(path))) {
    pattern = name_of(path);
    path = folder_of(path);
    if (path.empty()) path = ".";
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (unlink(path.c_str()) == 0) ni_inform("Removed (%s)", path.c_str());
    else ni_error("Failed to remove file (%s), %s", path.c_str(), strerror(errno));
    return 1;
  }
  return delete_in(path, pattern, lib_str_true(p[2]) != 0);
}

// Creates the path level by level and leaves the mode of levels that already exist untouched.
int ni_mkdir(ni_script *, const char *const *p) {
  dmsg("ni_mkdir(%s,%s)\n", p[1], p[2]);
  if (!p[1][0]) return ni_script_error(), 0;
  int mode = 0;
  // Reads the mode as octal up to the first other character: "750" gives 7*64 + 5*8 = 488, which
  // is 0750. A missing or zero mode becomes 0770.
  for (const char *c = p[2]; *c >= '0' && *c <= '7'; c++) mode = mode * 8 + (*c - '0');
  if (!mode) mode = 0770;
  std::string path = slashes(p[1]);
  // Each missing level gets the mode exactly, whatever the umask.
  std::string built;
  size_t at = 0;
  // For "/var/news" the prefixes are "", "/var" and "/var/news". The empty one, and those ending
  // in '/' from doubled or trailing slashes, are skipped below. The <= allows the last step, after
  // which at is past the end.
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    built = path.substr(0, slash);
    at = slash + 1;
    if (built.empty() || built.back() == '/') continue;
    if (mkdir(built.c_str(), (mode_t)mode) == 0) {
      chmod(built.c_str(), (mode_t)mode);
    } else if (errno != EEXIST) {
      ni_error("Failed to create dir (%s), %s", built.c_str(), strerror(errno));
      return 0;
    }
  }
  // mkdir also reports EEXIST when a plain file has the name, so the result is checked once more.
  if (!is_dir(path)) {
    ni_error("Failed to create dir (%s), %s", path.c_str(), strerror(ENOTDIR));
    return 0;
  }
  ni_inform("Created dir (%s)", path.c_str());
  return 1;
}

// Stores "yes" or "no" in the variable named by p[2]. With "dir" as third word only a folder
// counts, with any other third word only something that isn't a folder, and without one either
// does. Links are followed, so one with a missing target gives "no".
int ni_exist(ni_script *, const char *const *p) {
  dmsg("ni_exist(%s,%s)\n", p[1], p[2]);
  if (!p[1][0] || !p[2][0]) return ni_script_error(), 0;
  std::string path = slashes(p[1]);
  const char *v = "no";
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (!p[3][0]) v = "yes";
    else if (!strcasecmp(p[3], "dir")) v = S_ISDIR(st.st_mode) ? "yes" : "no";
    else v = S_ISDIR(st.st_mode) ? "no" : "yes";
  }
  value_set(p[2], v);
  return 1;
}

int ni_set(ni_script *, const char *const *p) {
  value_set(p[1], p[2]);
  return 1;
}

// Accepts a command word and succeeds without doing anything, so the script carries on.
int ni_nothing(ni_script *, const char *const *) { return 1; }

// Builds the whole file in memory from the script's variables and writes it in one go at the end,
// so a value that is refused leaves an existing file as it was.
int ni_config(ni_script *, const char *const *) {
  std::string conf = ni_value("conf");
  ni_say("Creating (%s)...", conf.c_str());
  // Trailing slashes go because the paths below add their own, as in home + "/work".
  std::string home = slashes(ni_value("g_home"));
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  std::string progdir = slashes(ni_value("progdir"));
  std::string email = ni_value("email"), domain = ni_value("domain");
  for (const std::string *v : {&home, &progdir, &email, &domain})
    if (!quotable(*v)) {
      ni_error("Failed to create (%s), %s", conf.c_str(), "a value holds a double quote or a control character");
      return 0;
    }
  auto q = [](const std::string &v) { return "\"" + v + "\""; };
  std::string t = "global_settings\n";
  // Appends one indented setting to t. The value is written as given, so a single value goes
  // through q first, while lines of several name="value" pairs bring their own quotes.
  auto line = [&](const std::string &key, const std::string &value) { t += "\t" + key + " " + value + "\n"; };
  // Safe until the administrator opens it up: the web administration asks for a password, nobody
  // may feed, and only this machine reads without logging in.
  line("g_admin_localhost", q("false"));
  line("g_authent_process", q(join(progdir, "ombrixauth")));
  line("g_authent_info", "name=\"Creation Stamp\" field=\"created\" access=\"none\"");
  line("g_authent_info", "name=\"Usergroups\" field=\"Groups\" access=\"admin\"");
  line("g_authent_domain", q("TRUE"));
  line("g_authent_number", q("1"));
  line("g_home", q(home));
  line("g_work_path", q(home + "/work"));
  line("g_xover_path", q(home + "/xover"));
  line("g_history_path", q(home + "/hist"));
  line("g_backstore_path", q(home + "/back"));
  line("g_log_flush", q("FALSE"));
  line("g_log_level", q("info"));
  line("g_manager", q(email));
  line("g_manager_port", q("8119"));
  line("g_nntp_port", q("119,7500"));
  line("g_manager_smtp", q("127.0.0.1"));
  line("g_index_path", q(home + "/idx"));
  static const char *const k_piles[] = {
      "groups=\"*\" use=\"30%\" days=\"30\"",
      "groups=\"comp.*\" use=\"3%\" days=\"60\"",
      "groups=\"rec.*\" use=\"3%\" days=\"60\"",
      "groups=\"alt.*\" use=\"5%\" days=\"60\"",
      "groups=\"tv.*,news.*\" use=\"3%\" days=\"60\"",
      "groups=\"*binaries*,*binarios*\" use=\"10%\" days=\"10\"",
      "groups=\"*binaries*pictures*\" use=\"20%\" days=\"10\"",
      "groups=\"*binaries*mp3*\" use=\"20%\" days=\"20\"",
      "groups=\"*binaries*dvd*\" use=\"5%\" days=\"10\"",
      "groups=\"test.*,control.*\" use=\"1%\" days=\"1\"",
      "groups=\"local.*,your.news.groups.*\" days=\"90\"",
      "groups=\"*\" use=\"20%\" bodycache=\"true\"",
  };
  for (const char *pile : k_piles) line("g_pile", pile);
  line("g_restart", q("TRUE"));
  line("g_spool", "path=" + q(home + "/spool1") + " mb=\"250\"");
  line("g_subscrip", q("rec.humor,rec.arts.juggling,alt.humor.puns,comp.lang.c,alt.binaries.pictures.cartoons"));
  line("g_pull", "host=" + q(k_upstream) + " groups=\"*\" connections=6 maxbody=20k expire=TRUE");
  line("g_feed", "host=" + q(k_upstream) + " groups=\"*\" type=\"posting\"");
  // Starts the virtual domain's section, to which the indented lines after it belong. ni_loadconf
  // stops reading at this line.
  t += "vdomain name=" + q(domain) + "\n";
  line("create_user", q("manager"));
  line("access_groups", q("!*"));
  line("usergroup", "name=\"notloggedin\" ip=\"127.0.0.1\" groups=\"*\" con=900 speed=10000k daily=100mb byip=\"true\"");
  line("usergroup", "name=\"loggedin\" ip=\"*\" groups=\"*\" con=900 daily=1000mb byip=\"true\"");
  if (!lib_file_replace_text(conf.c_str(), t.c_str(), 0755)) {
    ni_error("Failed to create (%s), %s", conf.c_str(), strerror(errno));
    return 0;
  }
  return 1;
}

// No old setting has a new twin: every line is reported, and the default file is written.
int ni_convert(ni_script *s, const char *const *p) {
  std::string old = ni_value("oldconf");
  FILE *f = fopen(old.c_str(), "re");
  if (!f) {
    ni_error("Failed to read (%s), %s", old.c_str(), strerror(errno));
    // An unreadable old file is reported, but the command's result is that of writing the default
    // file.
    return ni_config(s, p);
  }
  ni_say("Converting (%s) to (%s)...", old.c_str(), ni_value("conf"));
  char line[NI_BUF];
  while (fgets(line, sizeof line, f)) {
    char *save = nullptr;
    // Only the first word of a line is reported; blank lines have none.
    char *word = strtok_r(line, " \t\r\n", &save);
    if (word) ni_error("Setting (%s) not recognised", word);
  }
  fclose(f);
  return ni_config(s, p);
}

// Writes admin.dat in the home folder as a single "user:hash" line, from the variables manager and
// password.
int ni_webuserpass(ni_script *, const char *const *) {
  std::string home = slashes(ni_value("g_home"));
  std::string path = join(home, "admin.dat");
  std::string user = ni_value("manager");
  const char *password = ni_value("password");
  // The colon separates name and hash, and a line break in the name would begin a second entry.
  if (user.empty() || user.find_first_of(":\r\n") != std::string::npos) {
    ni_error("Failed to create (%s), %s", path.c_str(), "the user name is empty or holds a colon");
    return 0;
  }
  if (!password[0]) {
    ni_error("Failed to create (%s), %s", path.c_str(), "the password is empty");
    return 0;
  }
  char stored[PWHASH_SIZE];
  if (!pwhash_make(password, stored, (int)sizeof stored)) {
    ni_error("Failed to create (%s), %s", path.c_str(), "the password could not be hashed");
    return 0;
  }
  // The typed password is no longer needed by anything the script does.
  value_set("password", "");
  char text[1100];
  // At most 500 + 1 + 500 + 1 characters and the final zero, 1003 bytes, which fits the buffer.
  snprintf(text, sizeof text, "%.500s:%.500s\n", user.c_str(), stored);
  // Only the owner may read the password hash, so a failing chmod fails the command too.
  if (!lib_file_replace_text(path.c_str(), text, 0700) || chmod(path.c_str(), 0600) != 0) {
    ni_error("Failed to create (%s), %s", path.c_str(), strerror(errno));
    return 0;
  }
  ni_inform("Created (%s)", path.c_str());
  return 1;
}

// Turns each line of the form key "value" into a variable named after the key; when a key comes
// twice, the later line wins.
int ni_loadconf(ni_script *, const char *const *p) {
  dmsg("ni_loadconf(%s,%s)\n", p[1], p[2]);
  FILE *f = fopen(p[1], "re");
  if (!f) {
    ni_error("Failed to read (%s), %s", p[1], strerror(errno));
    // A missing file fails the script unless the second word is given and isn't true; leaving it
    // out means the file is required.
    return p[2][0] && !lib_str_true(p[2]) ? 1 : 0;
  }
  char buf[NI_BUF];
  while (fgets(buf, sizeof buf, f)) {
    char *l = buf;
    while (*l == ' ' || *l == '\t' || *l == '\r') l++;
    if (!*l || *l == '\n' || *l == '#') continue;
    char *key = l;
    while (*l && *l != ' ' && *l != '\t' && *l != '\r' && *l != '\n') l++;
    std::string name(key, (size_t)(l - key));
    while (*l == ' ' || *l == '\t') l++;
    if (!*l || *l == '\r' || *l == '\n') continue;
    // Lines such as g_pile groups="*" don't begin their value with a quote and are skipped. A
    // vdomain line ends the reading, so settings of a virtual domain never overwrite the global
    // ones.
    if (*l != '"') {
      if (!strcasecmp(name.c_str(), "vdomain")) break;
      continue;
    }
    // The value ends at the closing quote, or at the end of the line when that is missing.
    const char *start = ++l;
    while (*l && *l != '"' && *l != '\r' && *l != '\n') l++;
    std::string value(start, (size_t)(l - start));
    // These folders are normalised so that a script can append "/name" to them: "/var/news/"
    // becomes "/var/news", while "/" alone is kept.
    if (name == "g_home" || name == "g_work_path" || name == "g_history_path" || name == "g_index_path") {
      value = slashes(value.c_str());
      if (value.size() > 1 && value.back() == '/') value.pop_back();
    }
    value_set(name.c_str(), value.c_str());
  }
  fclose(f);
  return 1;
}

// Moves logging to p[1]. An existing folder gets copies of the log and its ".err" companion and
// logging goes on in the copy; anything else is taken as the new log's own path and nothing is
// copied.
int ni_makelog(ni_script *, const char *const *p) {
  std::string old = ni_log_path();
  // The logs are closed before they are copied and before the path changes.
  emsg_close_all();
  std::string target = slashes(p[1]);
  if (is_dir(target)) {
    std::string base = name_of(old);
    std::string moved = join(target, base);
    std::string err_old = old, err_new = moved;
    size_t d1 = err_old.rfind('.'), d2 = err_new.rfind('.');
    // With the log "install.log" and the target "/var/log", "install.err" is copied to
    // "/var/log/install.err".
    err_old = (d1 == std::string::npos ? err_old : err_old.substr(0, d1)) + ".err";
    err_new = (d2 == std::string::npos ? err_new : err_new.substr(0, d2)) + ".err";
    std::string why;
    // A failed copy is only traced; the log path is still switched.
    if (!old.empty() && !copy_file(old, moved, why)) dmsg("ni_makelog(%s): %s\n", p[1], why.c_str());
    if (exists(err_old) && !copy_file(err_old, err_new, why)) dmsg("ni_makelog(%s): %s\n", p[1], why.c_str());
    target = moved;
  }
  ni_set_log_path(target.c_str());
  return 1;
}

// Only records the folder; ni_delay_delete_run does the removal once the script is over.
int ni_delaydelete(ni_script *, const char *const *p) {
  std::string folder = slashes(p[1]);
  char real[PATH_MAX];
  // realpath also catches other spellings of the root, such as "/usr/..". It fails for a folder
  // that doesn't exist, which is therefore accepted here and skipped later if still absent.
  if (folder.empty() || (realpath(folder.c_str(), real) && !strcmp(real, "/"))) {
    ni_error("Refusing to delete (%s)", folder.c_str());
    return 0;
  }
  ni_delay_delete_add(folder);
  return 1;
}

void ni_delay_delete_add(const std::string &folder) {
  // Compares the text only, so "/a" and "/a/" are both kept; once the first is removed, the second
  // no longer exists and is skipped.
  for (const std::string &f : g_delayed)
    if (f == folder) return;
  g_delayed.push_back(folder);
}

// After the script: each recorded folder and everything in it, links removed, never followed.
void ni_delay_delete_run(void) {
  for (const std::string &f : g_delayed) {
    char real[PATH_MAX];
    // Checked again because ni_delay_delete_add takes folders without this test, and a link may
    // lead elsewhere by now.
    if (realpath(f.c_str(), real) && !strcmp(real, "/")) continue;
    if (!exists(f)) continue;
    // Reported as removed only when the call succeeded and the name is really gone.
    if (dir_delete_tree(f.c_str()) && !exists(f)) ni_inform("Removed dir (%s)", f.c_str());
    else ni_error("Failed to remove dir (%s), %s", f.c_str(), dir_last_error());
  }
  // Emptied even after failures, so a later run doesn't try the same folders again.
  g_delayed.clear();
}
