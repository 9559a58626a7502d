// The XDG desktop-entry writer and the user's data folder.
#include "platform/linux_desktop.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>


namespace {

int has_control(const char *text) {
  for (const unsigned char *p = (const unsigned char *)(text ? text : ""); *p; p++)
    if (*p < 0x20 || *p == 0x7f) return 1;
  return 0;
}

// A string value of a desktop entry: backslashes doubled, a leading blank escaped.
std::string entry_string(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\\')
      out += "\\\\";
    else if (c == ' ' && i == 0)
      out += "\\s";
    else
      out += c;
  }
  return out;
}

// The Exec value before string escaping: the program quoted, '%' doubled everywhere.
std::string exec_line(const char *target, const char *args) {
  std::string out = "\"";
  for (const char *p = target; *p; p++) {
    if (*p == '"' || *p == '`' || *p == '$' || *p == '\\') out += '\\';
    if (*p == '%') out += '%';
    out += *p;
  }
  out += '"';
  if (args && args[0]) {
    out += ' ';
    for (const char *p = args; *p; p++) {
      if (*p == '%') out += '%';
      out += *p;
    }
  }
  return out;
}

}  // namespace

// The user's data folder: $XDG_DATA_HOME, else ~/.local/share.
char *linux_desktop_data_home(char *buf, int size) {
  const char *xdg = getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') {
    snprintf(buf, (size_t)size, "%s", xdg);
    return buf;
  }
  const char *home = getenv("HOME");
  if (!home || !home[0]) {
    struct passwd pw, *found = nullptr;
    char room[4096];
    if (getpwuid_r(getuid(), &pw, room, sizeof room, &found) == 0 && found) home = found->pw_dir;
  }
  if (!home || !home[0]) {
    // No home at all: below the system folder's parent, as the default ini file.
    snprintf(buf, (size_t)size, "%s/.local/share", "/etc");
    return buf;
  }
  snprintf(buf, (size_t)size, "%s/.local/share", home);
  return buf;
}

int linux_desktop_write(const char *path, const char *target, const char *args, const char *workdir,
                        const char *name) {
  if (!path || !target || !target[0]) return 0;
  // A line break in any value would start a key of its own.
  if (has_control(target) || has_control(args) || has_control(name) || has_control(workdir)) return 0;
  std::string text = "[Desktop Entry]\n";
  if (strstr(target, "://")) {
    text += "Type=Link\n";
    text += "URL=" + entry_string(target) + "\n";
  } else {
    text += "Type=Application\n";
    text += "Exec=" + entry_string(exec_line(target, args)) + "\n";
    if (workdir && workdir[0]) text += "Path=" + entry_string(workdir) + "\n";
    text += "Terminal=false\n";
  }
  text += "Name=" + entry_string(name ? name : "") + "\n";
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!f) {
    if (fd >= 0) close(fd);
    return 0;
  }
  int ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  if (fflush(f) != 0) ok = 0;
  if (fclose(f) != 0) ok = 0;
  if (!ok) remove(path);
  return ok;
}
