// Joining multi-part posts, taking an article apart into its text and attachments, stripping
// the other articles of a thread, and the user's download queue on the server.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/webio.h"
#include "news/web/lumbrin.h"
#include "news/web/lumbrin_item.h"
#include "runtime/decode.h"
#include "runtime/emsg.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_escape.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_text.h"
#include "runtime/mime.h"
#include "runtime/thread.h"

namespace {

std::string lower(std::string s) {
  for (char &c : s) c = (char)tolower((unsigned char)c);
  return s;
}

bool starts_nocase(const char *text, const char *prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

std::string cut_eol(std::string s) {
  size_t at = s.find_first_of("\r\n");
  if (at != std::string::npos) s.resize(at);
  return s;
}

// "begin 644 name.ext": three digits, white space, a name with a dot.
bool uu_begin(const char *line) {
  return strncmp(line, "begin ", 6) == 0 && isdigit((unsigned char)line[6]) && isdigit((unsigned char)line[7]) &&
         isdigit((unsigned char)line[8]) && isspace((unsigned char)line[9]) && strchr(line + 10, '.') != nullptr;
}

std::string html(const std::string &text) {
  char out[LIB_ESCAPE_OUT];
  return lib_html_escape(out, text.c_str(), (int)sizeof out);
}

struct part_slot {
  int number = 0;
  int size = 0;
  std::string mid;
};

// One extraction: the open output and the list it adds to. With held, text parts stay in memory
// (the article page shows one of them and need not write it at all).
struct extract_out {
  lbr_request *r;
  std::vector<std::string> *parts;
  lbr_held *held = nullptr;
  FILE *f = nullptr;
  std::string *text = nullptr;
  void close() {
    if (f) fclose(f);
    f = nullptr;
    text = nullptr;
  }
  void start(const std::string &name) {
    close();
    std::string path = lbr_safe_tmp_name(r->sid, name.c_str());
    path = lbr_rename_risky(path);
    if (held && lbr_is_text_part(path)) {
      text = &(*held)[path];
      parts->push_back(path);
      return;
    }
    f = lbr_tmp_open(path);
    if (!f) return;  // its data is dropped
    setvbuf(f, nullptr, _IOFBF, 32000);
    parts->push_back(path);
  }
  void put(const char *data, int len) {
    if (len <= 0) return;
    if (text) text->append(data, (size_t)len);
    else if (f) fwrite(data, 1, (size_t)len, f);
  }
};

}  // namespace

std::string lbr_safe_tmp_name(uint64_t sid, const char *name) {
  const char *base = name;
  for (const char *c = name; *c; c++)
    if (*c == '/' || *c == '\\') base = c + 1;
  std::string clean;
  for (const char *c = base; *c && *c != '"'; c++) {
    char ch = *c == ' ' ? '_' : *c;
    clean += isalnum((unsigned char)ch) || ch == '.' || ch == '_' || ch == '-' ? ch : '_';
  }
  uint64_t counter = 0;
  while (counter == 0 && RAND_bytes((unsigned char *)&counter, (int)sizeof counter) == 1) {
  }
  std::string out = "lbrtmp/tmp_" + std::to_string((unsigned long long)sid) + "_" +
                    std::to_string((unsigned long long)counter) + "_" + clean;
  if (out.size() > LBR_TMP_NAME_MAX) out.resize(LBR_TMP_NAME_MAX);
  return out;
}

std::string lbr_rename_risky(const std::string &name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return name;
  std::string ext = lower(name.substr(dot));
  for (const char *risky : {".scr", ".exe", ".bat", ".cmd", ".java", ".pif", ".jav", ".vbs"})
    if (ext == risky) return name + "_VIRUS_EXTENSION_RENAMED";
  return name;
}

// ---- Join ----

int lbr_join_parts(lbr_request *r, const std::string &path, const char *subject, char *reason, int queue) {
  web_context *w = r->w;
  int item = atoi(web_form_get(w, "item"));
  char group[LBR_TEXT];
  lbr_cut_eol(web_form_get(w, "group"), group, LBR_TEXT);
  int id = lbr_queue_id();
  lib_ncpy(reason, "NO real reason", LBR_TEXT - 1);
  FILE *out = nullptr;
  if (!queue) {
    imsg("lumbrin: Writing multi parts to (%s)\n", path.c_str());
    out = lbr_tmp_open(path);
    if (!out) {
      lib_snprintf(reason, LBR_TEXT, "could not open output file %s %s", path.c_str(), strerror(errno));
      return 0;
    }
  }
  auto fail = [&](const char *text) {
    if (text) lib_ncpy(reason, text, LBR_TEXT - 1);
    if (out) fclose(out);
    return 0;
  };
  int low = 0, high = 0, count = 0;
  if (!lbr_group_range(r, group, &low, &high, &count, 0)) return fail("lbr_group_range failed");
  int from = std::max(low, item - LBR_JOIN_BEFORE), to = std::min(high, item + LBR_JOIN_AFTER);
  if (!lbr_link_send(r, "XOVER %d-%d", from, to)) return fail("sending xover failed");
  char line[16000];
  if (!lbr_link_line(r, line, LBR_TEXT)) return fail("reading xover failed");
  lib_ncpy(reason, line, LBR_TEXT - 1);
  if (atoi(line) != 224) return fail(nullptr);
  std::map<int, part_slot> slots;
  int total = 0;
  std::string want = lower(subject);
  while (lbr_link_line(r, line, (int)sizeof line) && strcmp(line, ".") != 0) {
    std::vector<std::string> f = lbr_split_tabs(line);
    if (f.size() <= 6 || lower(f[1]).find(want) == std::string::npos) continue;
    char name[LBR_TEXT], file[LBR_TEXT];
    int part = 0, t = 0;
    if (!lib_subject_part(f[1].c_str(), name, file, &part, &t) || part < 1 || part > LBR_PARTS_MAX) continue;
    slots[part] = {atoi(f[0].c_str()), atoi(f[6].c_str()), cut_eol(f[4])};
    if (t > total) total = t;
  }
  int found = 0;
  for (int p = 1; p <= total; p++) found += slots.count(p) ? 1 : 0;
  if (found < total || total == 0) {
    lib_snprintf(reason, LBR_TEXT, "Sorry only %d/%d parts found", found, total);
    return fail(nullptr);
  }
  imsg("lumbrin: found %d/%d parts\n", found, total);
  int queued = 0, bytes = 0;
  char reply[LBR_TEXT] = "";
  for (int p = 1; p <= total; p++) {
    const part_slot &s = slots[p];
    if (!queue) {
      std::string cmd = (p == 1 ? "article " : "body ") + std::to_string(s.number);
      if (!lbr_nntp_file(r, cmd.c_str(), out, reason, path.c_str())) {
        imsg("lumbrin: Failed to get part %d (%s)\n", p, reason);
        return fail(nullptr);
      }
      continue;
    }
    char subj[LBR_TEXT];
    lbr_cut_eol(subject, subj, LBR_TEXT);
    lbr_link_send(r, "xqadd id=%d\tgroup=%s\titem=%d\tpart=%d\tsize=%d\tmid=%s\tsubject=%s", id, group, s.number, p, s.size,
                  s.mid.empty() ? "<unknown>" : s.mid.c_str(), subj);
    lbr_link_line(r, reply, LBR_TEXT);
    queued++;
    bytes += s.size;
  }
  if (out && fclose(out) != 0) {
    lib_snprintf(reason, LBR_TEXT, "fwrite %s failed %s", path.c_str(), strerror(errno));
    return 0;
  }
  lib_snprintf(reason, LBR_TEXT, "Added %d items %d bytes to download queue -- Server response (%s)", queued, bytes, reply);
  return 1;
}

int lbr_get_item_or_parts(lbr_request *r, const char *group, int item, std::string &path, const char *subject) {
  (void)group;
  path = "lbrtmp/lumbrin_" + std::to_string(th_thread_id()) + ".tmp";
  char name[LBR_TEXT], file[LBR_TEXT], reason[LBR_TEXT];
  int part = 0, total = 0;
  if (lib_subject_part(subject, name, file, &part, &total) && total > 1) {
    imsg("lumbrin: doing join up of item, need %d parts\n", total);
    if (lbr_join_parts(r, path, name, reason, 0)) return 1;
    emsg("getting multi part message for images failed %s\n", reason);
    return 0;
  }
  imsg("lumbrin: Not joining as didn't look like multi part item (%s)\n", subject);
  FILE *f = lbr_tmp_open(path);
  if (!f) return 0;
  int ok = lbr_nntp_file(r, ("article " + std::to_string(item)).c_str(), f, reason, path.c_str());
  // What the stream still held goes to the disk here: a full disk shows only now.
  if (fclose(f) != 0 && ok) {
    emsg("lumbrin: writing %s failed %s\n", path.c_str(), strerror(errno));
    ok = 0;
  }
  return ok;
}

// ---- Extraction ----

bool lbr_is_text_part(const std::string &name) {
  return name.find(".htm") != std::string::npos || name.find(".txt") != std::string::npos;
}

int lbr_extract(lbr_request *r, const std::string &file, std::vector<std::string> &parts, std::string &picture) {
  picture.clear();
  FILE *f = fopen(lbr_home_file(file).c_str(), "rb");
  if (!f) {
    emsg("Could not read que file for virus check (%s)\n", file.c_str());
    return 0;
  }
  imsg("lumbrin: Extracting mime from (%s)\n", file.c_str());
  return lbr_extract_from(r, f, parts, picture, nullptr);
}

int lbr_extract_from(lbr_request *r, FILE *f, std::vector<std::string> &parts, std::string &picture, lbr_held *held) {
  picture.clear();
  size_t first = parts.size();
  char skip[MIME_TEXT_SIZE];
  if (!fgets(skip, sizeof skip, f)) skip[0] = 0;
  mime_state *s = nullptr;
  mime_new(&s);
  extract_out out{r, &parts, held};
  enum { PLAIN, UU, YENC } mode = PLAIN;
  bool yenc_seen = false, yenc_skip = false, had_type = false;
  // On the heap: as thread_local arrays they cost every thread of the server their pages.
  constexpr int k_room = MIME_TEXT_SIZE * 2;
  std::unique_ptr<char[]> room(new char[3 * k_room]());
  char *line = room.get(), *data = line + k_room, *decoded = data + k_room;
  int len = 0;
  for (;;) {
    int kind = mime_next(s, f, line, data, &len, MIME_TEXT_SIZE);
    if (kind == MIME_END) break;
    if (kind == MIME_CONTENT_TYPE) had_type = true;
    if (kind == MIME_HEADERS_END) {
      std::string type = lower(s->content_type), name = s->file_name;
      if (name.empty()) {
        if (type.find("html") != std::string::npos) name = "a.htm";
        else if (type.find("plain") != std::string::npos) name = "a.txt";
        else if (type.find("multipart") != std::string::npos) name = "";
        else name = had_type || !type.empty() ? "unknown.bin" : "nomime.txt";
      }
      if (!name.empty()) out.start(name);
      had_type = false;
      continue;
    }
    if (kind == MIME_BOUNDARY) {
      out.close();
      continue;
    }
    if (kind != MIME_BODY) continue;
    if (uu_begin(line)) {
      out.start(lower(cut_eol(line + 10)));
      mode = UU;
      continue;
    }
    if (!yenc_seen && strncmp(line, "=ybegin ", 8) == 0 && strstr(line, " name=")) {
      std::string name = lower(cut_eol(strstr(line, " name=") + 6));
      imsg("lumbrin: ybegin found\n");
      imsg("lumbrin: ybegin (%s)\n", name.c_str());
      out.start(name);
      mode = YENC;
      yenc_seen = true;
      continue;
    }
    std::string bare = cut_eol(line);
    if (mode == YENC) {
      if (bare.empty() || bare == ".") continue;
      if (strncmp(line, "=yend", 5) == 0) yenc_skip = true;
      else if (strncmp(line, "=ybegin", 7) == 0) yenc_skip = false;
      if (yenc_skip || strncmp(line, "=ypart", 6) == 0) continue;
      int n = decode_yenc(line, (int)strlen(line), decoded, k_room);
      out.put(decoded, n);
      continue;
    }
    if (mode == UU) {
      if (atoi(line) > 200 || bare.empty() || bare == ".") continue;
      if (strncmp(line, "end", 3) == 0) {
        out.close();
        mode = PLAIN;
        continue;
      }
      int n = decode_uu_line(line, decoded, k_room);
      out.put(decoded, n);
      continue;
    }
    out.put(data, len);
  }
  out.close();
  mime_free(&s);
  fclose(f);
  for (size_t i = first; i < parts.size(); i++) {
    std::string low = lower(parts[i]);
    if (low.find(".jpeg") != std::string::npos || low.find(".jpg") != std::string::npos ||
        low.find(".gif") != std::string::npos || low.find(".png") != std::string::npos) {
      picture = parts[i];
      break;
    }
  }
  return 1;
}

// ---- Thread articles ----

int lbr_strip_article(const std::string &from, const std::string &to) {
  FILE *in = fopen(lbr_home_file(from).c_str(), "rb");
  if (!in) return 0;
  FILE *out = lbr_tmp_open(to);
  if (!out) {
    fclose(in);
    return 0;
  }
  char line[LBR_TEXT];
  bool head = true;
  enum { NONE, UU, YENC, B64 } stretch = NONE;
  while (fgets(line, sizeof line, in)) {
    if (head) {
      if (line[0] == '\r' || line[0] == '\n') head = false;
      else if (!starts_nocase(line, "From:") && !starts_nocase(line, "Date:")) continue;
      fputs(line, out);
      continue;
    }
    if (stretch == NONE) {
      if (starts_nocase(line, "Content-Transfer-Encoding: base64")) stretch = B64;
      else if (starts_nocase(line, "=ybegin ")) stretch = YENC;
      else if (uu_begin(line)) stretch = UU;
      if (stretch == NONE) fputs(line, out);
      continue;
    }
    if ((stretch == UU && strncmp(line, "end", 3) == 0) || (stretch == YENC && strncmp(line, "=yend", 5) == 0) ||
        (stretch == B64 && strncmp(line, "--", 2) == 0))
      stretch = NONE;
  }
  fclose(in);
  return fclose(out) == 0;
}

int lbr_thread_items(lbr_request *r, const char *group, int item, std::vector<std::string> &parts) {
  (void)group;
  std::string subject = pair_get(r->headers, "Subject");
  if (starts_nocase(subject.c_str(), "re: ")) subject = subject.substr(4);
  imsg("lumbrin: send xover from %d to find more items in this thread\n", item);
  char line[16000];
  if (!lbr_link_send(r, "XOVER %d-%d", item, item + LBR_THREAD_AHEAD) || !lbr_link_line(r, line, LBR_TEXT) ||
      atoi(line) != 224)
    return 1;
  std::vector<int> found;
  while (lbr_link_line(r, line, (int)sizeof line) && strcmp(line, ".") != 0) {
    std::vector<std::string> f = lbr_split_tabs(line);
    int n = atoi(f[0].c_str());
    int part = 0;
    if (f.size() < 7 || n == item || (int)found.size() >= LBR_THREAD_MAX) continue;
    if (lbr_same_thread(subject.c_str(), f[1].c_str(), &part) && !part) found.push_back(n);
  }
  std::string th = "lbrtmp/th_" + std::to_string(th_thread_id()) + ".tmp";
  int counter = 0;
  for (int n : found) {
    FILE *f = lbr_tmp_open(th);
    if (!f) break;
    char reason[LBR_TEXT];
    int ok = lbr_nntp_file(r, ("article " + std::to_string(n)).c_str(), f, reason, th.c_str());
    if (fclose(f) != 0 && ok) {
      lib_snprintf(reason, LBR_TEXT, "fwrite %s failed %s", th.c_str(), strerror(errno));
      ok = 0;
    }
    if (!ok) {
      imsg("lumbrin: add thread failed (%s)\n", reason);
      break;
    }
    std::string stripped = "lbrtmp/wthpart_" + std::to_string(th_thread_id()) + "_" + std::to_string(counter++) + ".tmp";
    if (lbr_strip_article(th, stripped)) parts.push_back(stripped);
  }
  remove(lbr_home_file(th).c_str());
  return 1;
}

// ---- Download queue ----

int lbr_queue_id(void) {
  // The queueing second, but never one given before in this run: the id is what an entry is
  // listed and deleted by, so two posts queued in one second must not share it.
  static std::atomic<int> last{0};
  int now = (int)time(nullptr), seen = last.load();
  int id;
  do id = std::max(now, seen + 1);
  while (!last.compare_exchange_weak(seen, id));
  return id;
}

int lbr_queue_item(lbr_request *r, const char *group, int item, const char *subject) {
  char name[LBR_TEXT], file[LBR_TEXT], reason[LBR_TEXT];
  int part = 0, total = 0;
  if (lib_subject_part(subject, name, file, &part, &total) && total > 1) {
    lbr_join_parts(r, "", name, reason, 1);
    web_printf(r->w, "%s<br>\r\n", html(reason).c_str());
    return 1;
  }
  char g[LBR_TEXT], mid[LBR_TEXT], subj[LBR_TEXT];
  lbr_cut_eol(group, g, LBR_TEXT);
  lbr_cut_eol(pair_get(r->headers, "Message-ID"), mid, LBR_TEXT);
  lbr_cut_eol(subject, subj, LBR_TEXT);
  char reply[LBR_TEXT] = "";
  if (lbr_link_send(r, "xqadd id=%d\tgroup=%s\titem=%d\tpart=%d\tsize=%d\tmid=%s\tsubject=%s", lbr_queue_id(), g, item,
                    0, 100, mid[0] ? mid : "<unknown>", subj))
    lbr_link_line(r, reply, LBR_TEXT);
  web_printf(r->w, "Message queued %s<br>\r\n", html(reply).c_str());
  return 1;
}

int lbr_cmd_que(lbr_request *r) { return lbr_show(r, "que.htm"); }

int lbr_cmd_que_del(lbr_request *r) {
  char qid[LBR_TEXT], reply[LBR_TEXT] = "";
  lbr_cut_eol(web_form_get(r->w, "qid"), qid, LBR_TEXT);
  if (lbr_link_send(r, "xqdelete %s", qid)) lbr_link_line(r, reply, LBR_TEXT);
  web_var_set(r->w, "reason", reply);
  return lbr_show(r, "que.htm");
}

int lbr_que_items(void *data, const char *) {
  lbr_request *r = (lbr_request *)data;
  web_context *w = r->w;
  char line[16000];
  if (!lbr_link_send(r, "xqlist") || !lbr_link_line(r, line, LBR_TEXT) || atoi(line) != 200) {
    web_var_set(w, "h_subject", line);
    web_list_row(w, nullptr);
    return 1;
  }
  std::string previous;
  long long sum = 0;
  int entries = 0;
  auto repeat = [&]() {
    web_var_set_int(w, "total", (int)(sum / 1000));
    web_list_row(w, nullptr);
  };
  while (lbr_link_line(r, line, (int)sizeof line) && strcmp(line, ".") != 0) {
    std::map<std::string, std::string> rec;
    for (const std::string &field : lbr_split_tabs(line)) {
      size_t eq = field.find('=');
      if (eq == std::string::npos) continue;
      rec[field.substr(0, eq)] = field.substr(eq + 1);
    }
    if (entries == 0 || rec["id"] != previous) {
      if (entries) repeat();
      entries++;
      sum = 0;
      previous = rec["id"];
    }
    for (auto &[name, value] : rec) web_var_set(w, ("h_" + name).c_str(), value.c_str());
    sum += atoll(rec["size"].c_str());
  }
  if (entries) repeat();
  return 1;
}
