// Joining multi-part posts, taking an article apart into its text and attachments, stripping
// the other articles of a thread, and the user's download queue on the server.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/webio.h"
#include "news/web/lumbrin.h"
#include "news/web/lumbrin_item.h"
#include "news/web/lumbrin_thumb.h"
#include "runtime/decode.h"
#include "runtime/emsg.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_escape.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_text.h"
#include "runtime/mime.h"
#include "runtime/thread.h"

namespace {

// Comparing just the prefix's length lets any text follow it. A text shorter than the prefix
// differs at its final zero byte, so nothing is read past its end.
bool starts_nocase(const char *text, const char *prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

// Cuts at the first CR or LF, so "\r\n" and "\n" endings both go, along with anything behind them.
// Text without either comes back whole.
std::string cut_eol(std::string s) {
  size_t at = s.find_first_of("\r\n");
  if (at != std::string::npos) s.resize(at);
  return s;
}

// "begin 644 name.ext": three digits, white space, a name with a dot.
bool uu_begin(const char *line) {
  // The order of the tests guards the reads: each character is looked at after the one before it
  // has matched, so a short line stops at its zero byte and line + 10 is reached once line[9] is
  // known to be white space.
  return strncmp(line, "begin ", 6) == 0 && isdigit((unsigned char)line[6]) && isdigit((unsigned char)line[7]) &&
         isdigit((unsigned char)line[8]) && isspace((unsigned char)line[9]) && strchr(line + 10, '.') != nullptr;
}

std::string decoded_words(const std::string &text) {
  char out[LBR_TEXT];
  lib_ncpy(out, text.c_str(), 500);
  return decode_header_words(out, (int)sizeof out);
}

// What the overview list says of one part: its article number in the group, its size in bytes and
// its message id.
struct part_slot {
  int number = 0;
  int size = 0;
  std::string mid;
};

// The working file of a part: in the folder, its final name's extension kept (the thumbnail
// maker reads the type from it), never a name "part" sends.
std::string work_name(const std::string &path) {
  // The prefix is cut by length, so path must start with "lbrtmp/tmp_", as names from
  // lbr_safe_tmp_name do. In thread 7, "lbrtmp/tmp_12-345_0_a.jpg" gives
  // "lbrtmp/new7_12-345_0_a.jpg". The thread number keeps two threads that make the same set at
  // once out of each other's files.
  return "lbrtmp/new" + std::to_string(th_thread_id()) + "_" + path.substr(strlen("lbrtmp/tmp_"));
}

// One extraction: the open output and the list it adds to. Text parts are held in memory (the
// page shows one of them and a later view reads the stored set), others written as they come.
struct extract_out {
  // The caller's list, not owned here. The open part is reached by its index, since a pointer to
  // it would dangle when push_back moves the vector.
  lbr_parts *parts;
  std::string key;
  // Null while the open part is held in memory, and while no part is open.
  FILE *f = nullptr;
  int at = -1;         // the part being written
  // Set by any short write and looked at in close(), so a part with a hole in it is never kept
  // because later writes succeeded.
  bool failed = false;
  int made = 0;        // parts started, for their names
  lbr_part &cur() { return (*parts)[(size_t)at]; }
  // Harmless when no part is open. The open part is the last of the list, so erasing it shifts no
  // other index.
  void close() {
    if (at < 0) return;
    // Buffered data may reach the disk only here, so a failing fclose counts as a failed write.
    if (f && fclose(f) != 0) failed = true;
    f = nullptr;
    // A part cut short by a full disk would be sent as if whole: it is dropped.
    if (failed) {
      emsg("lumbrin: could not write %s (%s)\n", cur().work.c_str(), strerror(errno));
      remove(lbr_home_file(cur().work).c_str());
      parts->erase(parts->begin() + at);
    }
    at = -1;
    failed = false;
  }
  bool open_work() {
    lbr_part &p = cur();
    p.work = work_name(p.path);
    f = lbr_tmp_open(p.work);
    if (f) setvbuf(f, nullptr, _IOFBF, 32000);
    return f != nullptr;
  }
  // Closes the part before it, so a new attachment needs no end mark from the last one. When the
  // working file cannot be opened, at goes back to -1 and put() drops the data until the next
  // start().
  void start(const std::string &coded_name, const std::string &coded_given, bool unnamed) {
    close();
    // A name in encoded words stands for its decoded text, on the disk (cleaned) and on the page.
    std::string name = decoded_words(coded_name), given = decoded_words(coded_given);
    lbr_part p;
    // The name is shortened first and checked afterwards, so the extension tested is the one the
    // file would really have and the added suffix is not cut off. made counts up even for a part
    // that is then dropped, so no two parts of one extraction share a number.
    p.path = lbr_rename_risky(lbr_safe_tmp_name(key, made++, name.c_str()));
    p.name = given;
    p.unnamed = unnamed;
    p.held = lbr_is_text_part(p.path);
    parts->push_back(p);
    at = (int)parts->size() - 1;
    if (!p.held && !open_work()) {  // its data is dropped
      parts->pop_back();
      at = -1;
    }
  }
  // Size is tested before the append, so text in memory never passes LBR_HELD_MAX. The chunk that
  // would pass it sends the part to its file, and that chunk follows the text written there.
  void put(const char *data, int len) {
    if (at < 0 || len <= 0) return;
    lbr_part &p = cur();
    if (p.held && p.text.size() + (size_t)len > LBR_HELD_MAX) {
      // Too long to keep in memory: on to its file with what it held so far.
      if (!open_work()) {
        parts->erase(parts->begin() + at);
        at = -1;
        return;
      }
      p.held = false;
      if (fwrite(p.text.data(), 1, p.text.size(), f) != p.text.size()) failed = true;
      // Swapping with an empty string gives the memory back; clear() may keep it allocated.
      std::string().swap(p.text);
    }
    if (p.held) p.text.append(data, (size_t)len);
    else if (f && fwrite(data, 1, (size_t)len, f) != (size_t)len) failed = true;
    p.size += len;
  }
};

// Copies an article without its encoded attachments (the thread view's text).
void strip(FILE *in, FILE *out) {
  char line[LBR_TEXT];
  // Of the article's own header only From:, Date: and the blank line behind it are copied. Headers
  // of inner MIME parts come after that blank line and are treated as body.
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
      // The line that opens a stretch is dropped too. A base64 part is known by its header line,
      // so the rest of that part's headers go with its data.
      if (starts_nocase(line, "Content-Transfer-Encoding: base64")) stretch = B64;
      else if (starts_nocase(line, "=ybegin ")) stretch = YENC;
      else if (uu_begin(line)) stretch = UU;
      if (stretch == NONE) fputs(line, out);
      continue;
    }
    // Each kind has its own end mark, so a line starting with "--" inside uuencoded data ends
    // nothing. The end line is not copied either, and a stretch that never ends runs to the end of
    // the article.
    if ((stretch == UU && strncmp(line, "end", 3) == 0) || (stretch == YENC && strncmp(line, "=yend", 5) == 0) ||
        (stretch == B64 && strncmp(line, "--", 2) == 0))
      stretch = NONE;
  }
}

}  // namespace

// Builds a name that stays inside the folder: what precedes the last slash or backslash goes, a
// double quote ends the name, and characters other than letters, digits, '.', '_' and '-' become
// '_'. Key "12-345", index 1 and "C:\pics\my cat(1).jpg" give "lbrtmp/tmp_12-345_1_my_cat_1_.jpg".
std::string lbr_safe_tmp_name(const std::string &key, int index, const char *name) {
  const char *base = name;
  for (const char *c = name; *c; c++)
    if (*c == '/' || *c == '\\') base = c + 1;
  std::string clean;
  for (const char *c = base; *c && *c != '"'; c++) {
    char ch = *c == ' ' ? '_' : *c;
    clean += isalnum((unsigned char)ch) || ch == '.' || ch == '_' || ch == '-' ? ch : '_';
  }
  std::string out = "lbrtmp/tmp_" + key + "_" + std::to_string(index) + "_" + clean;
  // Cut from the end, so a long name loses its extension before the key and index, which tell the
  // files apart, are touched.
  if (out.size() > LBR_TMP_NAME_MAX) out.resize(LBR_TMP_NAME_MAX);
  return out;
}

// Looks at the last extension alone, in any case: "Setup.EXE" gets the suffix, "a.exe.txt" does
// not. The suffix can take the name past LBR_TMP_NAME_MAX.
std::string lbr_rename_risky(const std::string &name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return name;
  std::string ext = lib_lower(name.substr(dot));
  for (const char *risky : {".scr", ".exe", ".bat", ".cmd", ".java", ".pif", ".jav", ".vbs"})
    if (ext == risky) return name + "_VIRUS_EXTENSION_RENAMED";
  return name;
}

// ---- Join ----

int lbr_join_parts(lbr_request *r, const std::string &path, const char *subject, char *reason, int queue) {
  // Finds the parts by an XOVER over the articles around the item, fills one slot for each part
  // number, and goes on only when the slots from 1 to the total are full. Then it either appends
  // the parts to path or, with queue set, adds each to the server's queue. Returns 1, or 0 with
  // the cause in reason, which needs room for LBR_TEXT characters.
  web_context *w = r->w;
  int item = atoi(web_form_get(w, "item"));
  char group[LBR_TEXT];
  lbr_cut_eol(web_form_get(w, "group"), group, LBR_TEXT);
  // Taken once for the whole post: the parts share the id, and the queue page sums lines of one id
  // into one entry.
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
  // Passing null keeps what reason already holds, such as the server's own reply. The output is
  // closed but stays on disk as far as it was written.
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
  // The status line is kept as the reason before it is tested, so a refusal reaches the caller in
  // the server's words. 224 is NNTP's code for an overview list that follows.
  lib_ncpy(reason, line, LBR_TEXT - 1);
  if (atoi(line) != 224) return fail(nullptr);
  std::map<int, part_slot> slots;
  int total = 0;
  std::string want = lib_lower(subject);
  while (lbr_link_line(r, line, (int)sizeof line) && strcmp(line, ".") != 0) {
    std::vector<std::string> f = lbr_split_tabs(line);
    // In an overview line field 0 is the article number, 1 the subject, 4 the message id and 6 the
    // size in bytes, hence at least seven fields. The subject need only contain the wanted text,
    // in any case.
    if (f.size() <= 6 || lib_lower(f[1]).find(want) == std::string::npos) continue;
    char name[LBR_TEXT], file[LBR_TEXT];
    int part = 0, t = 0;
    if (!lib_subject_part(f[1].c_str(), name, file, &part, &t) || part < 1 || part > LBR_PARTS_MAX) continue;
    // A part posted twice keeps the later listed article.
    slots[part] = {atoi(f[0].c_str()), atoi(f[6].c_str()), cut_eol(f[4])};
    if (t > total) total = t;
  }
  int found = 0;
  // Counts the numbers from 1 to total rather than taking the map's size, since a slot numbered
  // above total must not stand in for a missing one. With a total of 3 and slots 1 and 3 the
  // reason reads "Sorry only 2/3 parts found".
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
      // The first part is fetched with its headers and the rest as bodies, so the joined file
      // reads as one article under one header.
      std::string cmd = (p == 1 ? "article " : "body ") + std::to_string(s.number);
      if (!lbr_nntp_file(r, cmd.c_str(), out, reason, path.c_str())) {
        imsg("lumbrin: Failed to get part %d (%s)\n", p, reason);
        return fail(nullptr);
      }
      continue;
    }
    char subj[LBR_TEXT];
    lbr_cut_eol(subject, subj, LBR_TEXT);
    // Subject, group and message id have been cut at their line ends, as a line end inside a value
    // would end the command early.
    lbr_link_send(r, "xqadd id=%d\tgroup=%s\titem=%d\tpart=%d\tsize=%d\tmid=%s\tsubject=%s", id, group, s.number, p, s.size,
                  s.mid.empty() ? "<unknown>" : s.mid.c_str(), subj);
    // One reply is read for each command, which keeps the link in step. The last one goes into the
    // reason.
    lbr_link_line(r, reply, LBR_TEXT);
    queued++;
    bytes += s.size;
  }
  // fail() must not be used from here on: it would close the stream a second time.
  if (out && fclose(out) != 0) {
    lib_snprintf(reason, LBR_TEXT, "fwrite %s failed %s", path.c_str(), strerror(errno));
    return 0;
  }
  lib_snprintf(reason, LBR_TEXT, "Added %d items %d bytes to download queue -- Server response (%s)", queued, bytes, reply);
  return 1;
}

int lbr_get_item_or_parts(lbr_request *r, const char *group, int item, std::string &path, const char *subject) {
  (void)group;
  // Named by thread, so requests running in different threads do not write to the same file.
  path = "lbrtmp/lumbrin_" + std::to_string(th_thread_id()) + ".tmp";
  char name[LBR_TEXT], file[LBR_TEXT], reason[LBR_TEXT];
  int part = 0, total = 0;
  if (lib_subject_part(subject, name, file, &part, &total) && total > 1) {
    imsg("lumbrin: doing join up of item, need %d parts\n", total);
    // The name taken from the subject is passed on, not the whole subject, because the part
    // counter differs from part to part and would match one of them only.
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
  // Finds the extension anywhere and in lower case only: "page.html" and "notes.txt.zip" count as
  // text, "NOTES.TXT" does not.
  return name.find(".htm") != std::string::npos || name.find(".txt") != std::string::npos;
}

// The opened stream passes to lbr_extract_from, which closes it. New parts go behind those already
// in the list.
int lbr_extract(lbr_request *, const std::string &key, const std::string &file, lbr_parts &parts, std::string &picture) {
  picture.clear();
  FILE *f = fopen(lbr_home_file(file).c_str(), "rb");
  if (!f) {
    emsg("Could not read que file for virus check (%s)\n", file.c_str());
    return 0;
  }
  imsg("lumbrin: Extracting mime from (%s)\n", file.c_str());
  return lbr_extract_from(key, f, parts, picture);
}

// Takes over f and closes it. The MIME reader supplies lines and events; boundaries and header
// ends open and close parts, while uuencoded and yEnc data inside a body is recognised and decoded
// here. The parts are left in memory or in working files until lbr_set_store gives them their
// final names.
int lbr_extract_from(const std::string &key, FILE *f, lbr_parts &parts, std::string &picture) {
  picture.clear();
  // Where this article's parts begin, so that a picture from an earlier call is not chosen.
  size_t first = parts.size();
  char skip[MIME_TEXT_SIZE];
  // The first line is read and dropped whatever it says; headers are expected from the second line
  // on.
  if (!fgets(skip, sizeof skip, f)) skip[0] = 0;
  mime_state *s = nullptr;
  mime_new(&s);
  extract_out out{&parts, key};
  enum { PLAIN, UU, YENC } mode = PLAIN;
  // yenc_seen lets only the first named =ybegin open a part, so the further =ybegin lines of a
  // joined post add to the same file. yenc_skip is set between a =yend and the next =ybegin, where
  // the text is not data.
  bool yenc_seen = false, yenc_skip = false, had_type = false;
  // On the heap: as thread_local arrays they cost every thread of the server their pages.
  constexpr int k_room = MIME_TEXT_SIZE * 2;
  // One allocation cut into three equal buffers, freed on return.
  std::unique_ptr<char[]> room(new char[3 * k_room]());
  char *line = room.get(), *data = line + k_room, *decoded = data + k_room;
  int len = 0;
  for (;;) {
    int kind = mime_next(s, f, line, data, &len, MIME_TEXT_SIZE);
    if (kind == MIME_END) break;
    if (kind == MIME_CONTENT_TYPE) had_type = true;
    if (kind == MIME_HEADERS_END) {
      // Without a file name the type decides: "text/html" gives "a.htm", "image/jpeg" gives
      // "unknown.bin", and no type at all gives "nomime.txt", so a bare article is shown as text.
      // A multipart container starts no part, its content being in the parts within.
      std::string type = lib_lower(s->content_type), name = s->file_name;
      bool unnamed = name.empty();
      if (unnamed) {
        if (type.find("html") != std::string::npos) name = "a.htm";
        else if (type.find("plain") != std::string::npos) name = "a.txt";
        else if (type.find("multipart") != std::string::npos) name = "";
        else name = had_type || !type.empty() ? "unknown.bin" : "nomime.txt";
      }
      if (!name.empty()) out.start(name, name, unnamed);
      had_type = false;
      continue;
    }
    if (kind == MIME_BOUNDARY) {
      out.close();
      continue;
    }
    if (kind != MIME_BODY) continue;
    // Tested before the mode, so a new begin line opens the next file even when the last one had
    // no end line. The name is lowered for the disk, where the text test knows lower case only,
    // and kept as given for the page: "begin 644 Cat.JPG" is stored as cat.jpg.
    if (uu_begin(line)) {
      std::string given = cut_eol(line + 10);
      out.start(lib_lower(given), given, false);
      mode = UU;
      continue;
    }
    if (!yenc_seen && strncmp(line, "=ybegin ", 8) == 0 && strstr(line, " name=")) {
      // The name runs to the end of the line, so spaces in it are kept.
      std::string given = cut_eol(strstr(line, " name=") + 6), name = lib_lower(given);
      imsg("lumbrin: ybegin found\n");
      imsg("lumbrin: ybegin (%s)\n", name.c_str());
      out.start(name, given, false);
      mode = YENC;
      yenc_seen = true;
      continue;
    }
    std::string bare = cut_eol(line);
    if (mode == YENC) {
      // A lone "." closes a text reply in NNTP and would otherwise be decoded as data.
      if (bare.empty() || bare == ".") continue;
      if (strncmp(line, "=yend", 5) == 0) yenc_skip = true;
      else if (strncmp(line, "=ybegin", 7) == 0) yenc_skip = false;
      if (yenc_skip || strncmp(line, "=ypart", 6) == 0) continue;
      int n = decode_yenc(line, (int)strlen(line), decoded, k_room);
      out.put(decoded, n);
      continue;
    }
    if (mode == UU) {
      // Lines that are no data: one starting with a number above 200, as an NNTP status line such
      // as "222" does, an empty one and a lone ".".
      if (atoi(line) > 200 || bare.empty() || bare == ".") continue;
      // Must come before the decoder, which would take "end" for data. Text after it belongs to no
      // part and is dropped until the next one starts.
      if (strncmp(line, "end", 3) == 0) {
        out.close();
        mode = PLAIN;
        continue;
      }
      int n = decode_uu_line(line, decoded, k_room);
      out.put(decoded, n);
      continue;
    }
    // Plain bodies use data, as the MIME reader delivered it; the two modes above work on the raw
    // line.
    out.put(data, len);
  }
  // The last part may have no boundary behind it. Closing can also drop a part whose write failed,
  // so it has to happen before a picture is chosen.
  out.close();
  mime_free(&s);
  fclose(f);
  picture = lbr_first_picture(parts, first);
  return 1;
}

// Gives the final path of the first picture in list order, or an empty string. The path is lowered
// for the test because names from MIME headers keep their case.
std::string lbr_first_picture(const lbr_parts &parts, size_t from) {
  for (size_t i = from; i < parts.size(); i++) {
    std::string low = lib_lower(parts[i].path);
    if (low.find(".jpeg") != std::string::npos || low.find(".jpg") != std::string::npos ||
        low.find(".gif") != std::string::npos || low.find(".png") != std::string::npos)
      return parts[i].path;
  }
  return "";
}

// ---- Stored sets ----

namespace {

struct stored_set {
  int gid = -1;
  time_t made = 0;
  // Thumbnails count here and in files, as they take room in the folder too.
  long long bytes = 0;
  int files = 0;
  lbr_parts parts;  // on disk, none held
};

// Every stored set, by key, and the set of each of its files. Guarded by its own lock, never
// held across a write or a removal: files go after it is released.
struct sets_table {
  std::mutex lock;
  std::map<std::string, stored_set> sets;
  std::map<std::string, std::string> owner;  // file -> key
  // This and files are the sums over all sets. Whatever adds or drops a set has to change them
  // under the same lock, or the bounds drift.
  long long bytes = 0;
  int files = 0;
  long long bytes_max = LBR_SETS_BYTES_MAX;
  int files_max = LBR_SETS_FILES_MAX;
};

sets_table &sets() {
  static sets_table *t = new sets_table;  // outlives every request thread at exit
  return *t;
}

// Final names only. A part whose path was cleared has no file to link or remove.
std::vector<std::string> files_of(const lbr_parts &parts) {
  std::vector<std::string> out;
  for (const lbr_part &p : parts) {
    if (!p.path.empty()) out.push_back(p.path);
    if (!p.thumb.empty()) out.push_back(p.thumb);
  }
  return out;
}

// Takes a set off the table (lock held); its files are added to gone.
void drop_locked(sets_table &t, std::map<std::string, stored_set>::iterator at, std::vector<std::string> &gone) {
  for (const std::string &f : files_of(at->second.parts)) {
    auto o = t.owner.find(f);
    // The entry is erased only while it still names this set, so another set that has taken over
    // the file name keeps its own.
    if (o != t.owner.end() && o->second == at->first) t.owner.erase(o);
    gone.push_back(f);
  }
  t.bytes -= at->second.bytes;
  t.files -= at->second.files;
  // Last, because at->first and at->second are read up to here.
  t.sets.erase(at);
}

// Sets past the folder's age go, as the clean-up would take their files. Lock held.
void expire_locked(sets_table &t, time_t now, std::vector<std::string> &gone) {
  for (auto at = t.sets.begin(); at != t.sets.end();) {
    // Taken before the drop, which makes at invalid; other iterators of a map survive an erase.
    auto next = std::next(at);
    if (now - at->second.made > LBR_TMP_AGE) drop_locked(t, at, gone);
    at = next;
  }
}

// The oldest sets other than keep go until bytes and files more fit. Lock held. 0 when they
// cannot fit even alone.
int make_room_locked(sets_table &t, const std::string &keep, long long bytes, int files, std::vector<std::string> &gone) {
  // bytes and files are what comes on top of the present sums, which already include keep.
  if (bytes > t.bytes_max || files > t.files_max) return 0;
  while (t.bytes + bytes > t.bytes_max || t.files + files > t.files_max) {
    auto oldest = t.sets.end();
    for (auto at = t.sets.begin(); at != t.sets.end(); ++at)
      if (at->first != keep && (oldest == t.sets.end() || at->second.made < oldest->second.made)) oldest = at;
    // Only keep is left. It is never dropped, so the sums may still be above the bound on return.
    if (oldest == t.sets.end()) break;
    imsg("lumbrin: the reader's folder is full, removing the parts of %s\n", oldest->first.c_str());
    drop_locked(t, oldest, gone);
  }
  return 1;
}

void remove_files(const std::vector<std::string> &gone) {
  for (const std::string &f : gone) remove(lbr_home_file(f).c_str());
}


// Gives -1 for a file that cannot be examined, which lbr_set_find takes as missing.
long long file_size(const std::string &name) {
  struct stat st {};
  return stat(lbr_home_file(name).c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// A held part into its working file. 0 when it could not be written whole.
int write_work(lbr_part &p) {
  p.work = work_name(p.path);
  FILE *f = lbr_tmp_open(p.work);
  bool ok = f && fwrite(p.text.data(), 1, p.text.size(), f) == p.text.size();
  if (f && fclose(f) != 0) ok = false;
  if (!ok) {
    emsg("lumbrin: could not write %s (%s)\n", p.work.c_str(), strerror(errno));
    remove(lbr_home_file(p.work).c_str());
    // An empty work name marks the failure, so nobody later renames or removes a file that is not
    // there. The text stays held.
    p.work.clear();
    return 0;
  }
  p.held = false;
  std::string().swap(p.text);
  return 1;
}

}  // namespace

std::string lbr_set_key(int gid, int number, bool joined) {
  // The key becomes part of the file names. The "j" keeps a joined post apart from the single
  // article of the same number: 12-345j and 12-345.
  return std::to_string(gid) + "-" + std::to_string(number) + (joined ? "j" : "");
}

// Returns 1 and replaces parts, or returns 0 and leaves them alone. The list is copied under the
// lock and the disk is checked after its release; one missing file rejects the whole set.
int lbr_set_find(const std::string &key, lbr_parts &parts) {
  sets_table &t = sets();
  std::vector<std::string> gone;
  time_t now = time(nullptr);
  lbr_parts found;
  {
    std::lock_guard<std::mutex> hold(t.lock);
    expire_locked(t, now, gone);
    auto at = t.sets.find(key);
    // A set is linked only while its files have half their life before them; an older one is
    // made again, which renews them.
    if (at != t.sets.end() && now - at->second.made <= LBR_TMP_AGE / 2) found = at->second.parts;
  }
  remove_files(gone);
  // Files someone else removed are made again.
  for (const std::string &f : files_of(found))
    if (file_size(f) < 0) return 0;
  if (found.empty()) return 0;
  parts = std::move(found);
  return 1;
}

// Works in three steps: room is reserved under the lock, the files are written and renamed without
// it, and the set is entered under the lock again. Returns 1 when stored, 0 when there is nothing
// beyond the shown text to keep, and -1 when the parts exceed the bounds.
int lbr_set_store(const std::string &key, int gid, lbr_parts &parts) {
  int shown = lbr_shown_part(parts);
  bool worth = false;
  for (size_t i = 0; i < parts.size(); i++)
    if (!parts[i].thread && ((int)i != shown || !parts[i].held)) worth = true;
  if (!worth) return 0;
  long long bytes = 0;
  int files = 0;
  for (const lbr_part &p : parts) {
    if (p.thread) continue;
    bytes += p.size;
    // A picture counts twice for its thumbnail, whose size in bytes is not known yet.
    files += lbr_is_resizable(p.path.c_str()) ? 2 : 1;
  }
  sets_table &t = sets();
  // Files in gone can be removed at once. Those in old are still linked from pages and wait until
  // the new ones are in place.
  std::vector<std::string> gone, old;
  int fits;
  {
    std::lock_guard<std::mutex> hold(t.lock);
    // A set made again replaces its own files under the same names. It stays on the table, so
    // that pages already showing it keep their links while the files are renamed over; its time
    // is renewed, so that no expiry removes them meanwhile.
    long long have_bytes = 0;
    int have_files = 0;
    auto at = t.sets.find(key);
    if (at != t.sets.end()) {
      // Has to precede expire_locked below, which could otherwise drop this very set after its
      // sizes had been noted.
      at->second.made = time(nullptr);
      old = files_of(at->second.parts);
      have_bytes = at->second.bytes;
      have_files = at->second.files;
    }
    expire_locked(t, time(nullptr), gone);
    // The whole size is tested here because make_room_locked sees only the growth. With a bound of
    // 100, a folder at 90 and this set growing from 30 to 45, it is asked for 15 more, and 105
    // makes the oldest other set go.
    fits = bytes <= t.bytes_max && files <= t.files_max &&
           make_room_locked(t, key, std::max(0LL, bytes - have_bytes), std::max(0, files - have_files), gone);
  }
  remove_files(gone);
  gone.clear();
  if (!fits) {
    emsg("lumbrin: the parts of %s (%lld bytes, %d files) are beyond the reader's folder, not kept\n", key.c_str(),
         bytes, files);
    // The text is still shown; nothing is linked, and what an older making left goes.
    {
      std::lock_guard<std::mutex> hold(t.lock);
      // Looked up again: the lock was free in between, so the earlier iterator may be stale.
      auto at = t.sets.find(key);
      if (at != t.sets.end()) drop_locked(t, at, old);
    }
    remove_files(old);
    for (size_t i = 0; i < parts.size(); i++) {
      lbr_part &p = parts[i];
      if (p.thread || (int)i == shown) continue;
      if (!p.work.empty()) remove(lbr_home_file(p.work).c_str());
      p.work.clear();
      // An empty path tells the page that there is nothing to link.
      p.path.clear();
    }
    return -1;
  }
  // Each file is whole before its name appears: written aside, then renamed into place.
  stored_set set;
  set.gid = gid;
  for (lbr_part &p : parts) {
    if (p.thread) continue;
    // Text still in memory is written now; other parts have had a working file since extraction,
    // and an empty work name means there is none.
    bool ok = p.held ? write_work(p) : !p.work.empty();
    if (ok && rename(lbr_home_file(p.work).c_str(), lbr_home_file(p.path).c_str()) != 0) {
      emsg("lumbrin: could not rename %s (%s)\n", p.work.c_str(), strerror(errno));
      remove(lbr_home_file(p.work).c_str());
      ok = false;
    }
    p.work.clear();
    if (!ok) {
      p.path.clear();
      continue;
    }
    if (lbr_is_resizable(p.path.c_str())) {
      // The thumbnail's extension follows the picture's type: "cat.png" gets "cat.png.th.png". If
      // it cannot be made, the picture is kept without one.
      std::string thumb = p.path + (p.path.find(".gif") != std::string::npos   ? ".th.gif"
                                    : p.path.find(".png") != std::string::npos ? ".th.png"
                                                                               : ".th.jpg");
      std::string aside = work_name(thumb);
      if (get_thumbnail(lbr_home_file(p.path).c_str(), LBR_THUMB_SIDE, LBR_THUMB_SIDE, &p.thumb_w, &p.thumb_h,
                        lbr_home_file(aside).c_str()) &&
          rename(lbr_home_file(aside).c_str(), lbr_home_file(thumb).c_str()) == 0) {
        p.thumb = thumb;
        set.bytes += std::max(0LL, file_size(thumb));
        set.files++;
      } else {
        remove(lbr_home_file(aside).c_str());
      }
    }
    set.bytes += p.size;
    set.files++;
    // Copied last, when the part has its thumbnail, no working file and no held text, as a stored
    // part must be.
    set.parts.push_back(p);
  }
  set.made = time(nullptr);
  // Of the set this one renews, only what this one lacks goes.
  std::vector<std::string> kept = files_of(set.parts);
  // An old name that the new set uses again now belongs to the new file, and removing it would
  // delete that.
  for (const std::string &f : old)
    if (std::find(kept.begin(), kept.end(), f) == kept.end()) gone.push_back(f);
  {
    std::lock_guard<std::mutex> hold(t.lock);
    auto at = t.sets.find(key);
    // Collected but not removed on purpose: these names may be the files just renamed into place.
    std::vector<std::string> same;
    if (at != t.sets.end()) drop_locked(t, at, same);  // made at the same time by another view
    // After the drop, which erases the owner entries standing under this same key.
    for (const std::string &f : files_of(set.parts)) t.owner[f] = key;
    t.bytes += set.bytes;
    t.files += set.files;
    t.sets[key] = std::move(set);
    // The thumbnails were guessed: what they added beyond the bound takes older sets.
    make_room_locked(t, key, 0, 0, gone);
  }
  remove_files(gone);
  return 1;
}

// For parts that will not be stored. Stored ones have an empty work name by then, so their files
// are not touched.
void lbr_parts_discard(lbr_parts &parts) {
  for (lbr_part &p : parts)
    if (!p.work.empty()) {
      remove(lbr_home_file(p.work).c_str());
      p.work.clear();
    }
}

// Returns the group number of the set a file belongs to, or -1 for a file that no current set
// owns. A thumbnail finds its set too, but given is filled only for a part's own path.
int lbr_set_owner(const std::string &path, std::string *given) {
  sets_table &t = sets();
  std::vector<std::string> gone;
  int gid = -1;
  if (given) given->clear();
  {
    std::lock_guard<std::mutex> hold(t.lock);
    expire_locked(t, time(nullptr), gone);
    auto o = t.owner.find(path);
    auto at = o == t.owner.end() ? t.sets.end() : t.sets.find(o->second);
    if (at != t.sets.end()) {
      gid = at->second.gid;
      for (const lbr_part &p : at->second.parts)
        if (given && p.path == path) *given = p.name;
    }
  }
  remove_files(gone);
  return gid;
}

// A value of zero or less restores the default. Sets already above a lowered bound stay until the
// next store makes room.
void lbr_sets_bound_set(long long bytes, int files) {
  sets_table &t = sets();
  std::lock_guard<std::mutex> hold(t.lock);
  t.bytes_max = bytes > 0 ? bytes : LBR_SETS_BYTES_MAX;
  t.files_max = files > 0 ? files : LBR_SETS_FILES_MAX;
}

void lbr_sets_forget(void) {
  sets_table &t = sets();
  std::vector<std::string> gone;
  {
    std::lock_guard<std::mutex> hold(t.lock);
    while (!t.sets.empty()) drop_locked(t, t.sets.begin(), gone);
  }
  remove_files(gone);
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
  strip(in, out);
  fclose(in);
  // A write that failed while buffered shows up at the close, so its result decides the return
  // value.
  return fclose(out) == 0;
}

// Appends later articles with the same subject as parts marked thread, which lbr_set_store passes
// over. Returns 1 even when none are found or the server refuses, since the page can be shown
// without them.
int lbr_thread_items(lbr_request *r, const char *group, int item, lbr_parts &parts) {
  (void)group;
  std::string subject = pair_get(r->headers, "Subject");
  if (starts_nocase(subject.c_str(), "re: ")) subject = subject.substr(4);
  imsg("lumbrin: send xover from %d to find more items in this thread\n", item);
  char line[16000];
  if (!lbr_link_send(r, "XOVER %d-%d", item, item + LBR_THREAD_AHEAD) || !lbr_link_line(r, line, LBR_TEXT) ||
      atoi(line) != 224)
    return 1;
  // The numbers are gathered first because the link must be read to the closing "." before it can
  // carry the article commands.
  std::vector<int> found;
  while (lbr_link_line(r, line, (int)sizeof line) && strcmp(line, ".") != 0) {
    std::vector<std::string> f = lbr_split_tabs(line);
    int n = atoi(f[0].c_str());
    int part = 0;
    // Past the limit the lines are still read and skipped; leaving the loop early would leave them
    // to be taken for the next command's reply.
    if (f.size() < 7 || n == item || (int)found.size() >= LBR_THREAD_MAX) continue;
    if (lbr_same_thread(subject.c_str(), f[1].c_str(), &part) && !part) found.push_back(n);
  }
  // Each article is fetched and stripped in memory: shown once in this page, it needs no file.
  for (int n : found) {
    char *article = nullptr, *text = nullptr;
    size_t size = 0, text_size = 0;
    FILE *f = open_memstream(&article, &size);
    if (!f) break;
    char reason[LBR_TEXT];
    int ok = lbr_nntp_file(r, ("article " + std::to_string(n)).c_str(), f, reason, "thread article");
    if (fclose(f) != 0) ok = 0;
    // open_memstream settles the buffer and its size at the close, so ownership is taken after it.
    // The unique_ptr frees the buffer on the break below as well.
    std::unique_ptr<char, decltype(&free)> own(article, free);
    if (!ok) {
      imsg("lumbrin: add thread failed (%s)\n", reason);
      break;
    }
    // An empty article is not opened, as fmemopen may refuse a size of 0; it then yields a part
    // with empty text.
    FILE *in = size ? fmemopen(article, size, "rb") : nullptr;
    FILE *out = open_memstream(&text, &text_size);
    if (in && out) strip(in, out);
    if (in) fclose(in);
    if (out) fclose(out);
    std::unique_ptr<char, decltype(&free)> own_text(text, free);
    lbr_part p;
    p.thread = p.held = true;
    p.name = "article " + std::to_string(n);
    if (text) p.text.assign(text, text_size);
    parts.push_back(std::move(p));
  }
  return 1;
}

// ---- Download queue ----

int lbr_queue_id(void) {
  // The queueing second, but never one given before in this run: the id is what an entry is
  // listed and deleted by, so two posts queued in one second must not share it.
  static std::atomic<int> last{0};
  // With 1000 given last and the clock still at 1000, the next id is 1001. If another thread takes
  // it first, the exchange fails, seen is reloaded and the id is worked out again. A clock set
  // back cannot repeat an id either.
  int now = (int)time(nullptr), seen = last.load();
  int id;
  do id = std::max(now, seen + 1);
  while (!last.compare_exchange_weak(seen, id));
  return id;
}

// A multi-part subject goes through lbr_join_parts in queue mode, where the empty path is never
// opened and reason carries success and failure alike. Other articles are added here as a single
// entry with part 0.
int lbr_queue_item(lbr_request *r, const char *group, int item, const char *subject) {
  char name[LBR_TEXT], file[LBR_TEXT], reason[LBR_TEXT];
  int part = 0, total = 0;
  if (lib_subject_part(subject, name, file, &part, &total) && total > 1) {
    lbr_join_parts(r, "", name, reason, 1);
    // The reason may quote the server, so it is escaped before it goes into the page.
    web_printf(r->w, "%s<br>\r\n", lib_html_string(reason).c_str());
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
  web_printf(r->w, "Message queued %s<br>\r\n", lib_html_string(reply).c_str());
  return 1;
}

int lbr_cmd_que(lbr_request *r) { return lbr_show(r, "que.htm"); }

int lbr_cmd_que_del(lbr_request *r) {
  char qid[LBR_TEXT], reply[LBR_TEXT] = "";
  // Cut at the line end so that the form's value cannot add a second command to the link.
  lbr_cut_eol(web_form_get(r->w, "qid"), qid, LBR_TEXT);
  if (lbr_link_send(r, "xqdelete %s", qid)) lbr_link_line(r, reply, LBR_TEXT);
  web_var_set(r->w, "reason", reply);
  return lbr_show(r, "que.htm");
}

// Prints one row for each run of lines with the same id, so the parts of a post have to be listed
// together. The row's fields come from the last line of the run, and its total is the sum: sizes
// 1500 and 2700 show as 4.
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
      // Split at the first '=' only, so a value may contain more: "subject=a=b" gives "a=b".
      size_t eq = field.find('=');
      if (eq == std::string::npos) continue;
      rec[field.substr(0, eq)] = field.substr(eq + 1);
    }
    // A changed id ends the run before it, and its row is printed before the new line's values
    // replace the variables. The entries test opens the first run even when its id is empty.
    if (entries == 0 || rec["id"] != previous) {
      if (entries) repeat();
      entries++;
      sum = 0;
      previous = rec["id"];
    }
    for (auto &[name, value] : rec) web_var_set(w, ("h_" + name).c_str(), value.c_str());
    sum += atoll(rec["size"].c_str());
  }
  // The last run has no following line to end it. An empty queue prints no row.
  if (entries) repeat();
  return 1;
}
