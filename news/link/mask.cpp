// Hiding secrets in client text before it reaches a log.
#include "news/link/mask.h"

#include <string.h>

#include "runtime/lib_text.h"
#include "runtime/tcplib.h"

namespace {

// Line states; the flag marks that the byte before the next one was a letter or digit, so a
// command word is only seen at the start of a word.
enum { ML_START = 0, ML_PLAIN = 1, ML_MASK_LINE = 2, ML_MASK_WORD = 3, ML_WORD_FLAG = 0x10 };

bool word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool blank(char c) { return c == ' ' || c == '\t'; }

// 2 when p (n bytes) starts with word in any case, 1 when the n bytes are a proper start of it.
int starts_nocase(const char *p, int n, const char *word) {
  int w = (int)strlen(word);
  int m = n < w ? n : w;
  for (int i = 0; i < m; i++)
    if (lib_fold_char((unsigned char)p[i]) != lib_fold_char((unsigned char)word[i])) return 0;
  return n >= w ? 2 : 1;
}

int skip_blanks(const char *p, int n, int k) {
  while (k < n && blank(p[k])) k++;
  return k;
}
int skip_word(const char *p, int n, int k) {
  while (k < n && !blank(p[k]) && p[k] != '\r') k++;
  return k;
}

enum verdict { V_NONE, V_SECRET, V_CUT };

// Judges the word at p (n bytes to the end of the line or of the text seen so far; whole when
// the line end is in view). V_SECRET: keep *keep bytes, then hide in *mode. V_CUT: the text ends
// before it can be judged.
verdict judge(const char *p, int n, bool whole, int *keep, int *mode) {
  struct rule {
    const char *word;
    int args;       // words kept after the command word before the secret
    bool user_ok;   // "AUTHINFO USER name" carries no secret
    int mode;
    const char *sub;  // when set, the first kept word must be this one for a secret to follow
  };
  static const rule rules[] = {
      {"authinfo", 1, true, ML_MASK_LINE, nullptr},
      {"pass", 0, false, ML_MASK_LINE, nullptr},
      {"auth", 1, false, ML_MASK_LINE, nullptr},
      {"tarnil", 0, false, ML_MASK_WORD, nullptr},
      {"xwide", 0, false, ML_MASK_WORD, nullptr},
      {"xindex", 2, false, ML_MASK_LINE, "login"},
  };
  for (const rule &r : rules) {
    int w = (int)strlen(r.word);
    int s = starts_nocase(p, n, r.word);
    if (s == 0) continue;
    if (s == 1) return whole ? V_NONE : V_CUT;
    if (w == n) return whole ? V_NONE : V_CUT;
    if (!blank(p[w])) continue;  // "authinfo)" or "password" is no command
    int k = skip_blanks(p, n, w);
    for (int a = 0; a < r.args; a++) {
      int end = skip_word(p, n, k);
      if (end == n && !whole) return V_CUT;
      if (end == k) return V_NONE;
      if (r.user_ok && end - k == 4 && starts_nocase(p + k, 4, "user") == 2) return V_NONE;
      if (a == 0 && r.sub && !(end - k == (int)strlen(r.sub) && starts_nocase(p + k, end - k, r.sub) == 2))
        return V_NONE;
      k = skip_blanks(p, n, end);
    }
    if (k == n) return whole ? V_NONE : V_CUT;
    if (p[k] == '\r') return V_NONE;
    *keep = k;
    *mode = r.mode;
    // A control line's "missing" carries the remote server's password among its arguments.
    if (strcmp(r.word, "tarnil") == 0) {
      int command = skip_blanks(p, n, skip_word(p, n, k));
      int end = skip_word(p, n, command);
      if (end == n && !whole) return V_CUT;
      if (end - command == 7 && starts_nocase(p + command, 7, "missing") == 2) *mode = ML_MASK_LINE;
    }
    return V_SECRET;
  }
  return V_NONE;
}

}  // namespace

void mask_filter(unsigned char *line_state, unsigned char *secret, unsigned char *other_secret, const char *data,
                 int len, std::string &out) {
  int i = 0;
  while (i < len) {
    int st = *line_state & 0x0f;
    if (st == ML_MASK_LINE) {
      for (; i < len; i++) {
        if (data[i] == '\r') out += '\r';
        if (data[i] == '\n') {
          out += '\n';
          *line_state = ML_START;
          i++;
          break;
        }
      }
      continue;
    }
    if (st == ML_MASK_WORD) {
      while (i < len && !blank(data[i]) && data[i] != '\r' && data[i] != '\n') i++;
      if (i < len) *line_state = ML_PLAIN;
      continue;
    }
    const char *lf = (const char *)memchr(data + i, '\n', (size_t)(len - i));
    int end = lf ? (int)(lf - data) : len;
    if (st == ML_START) {
      if (*secret) {
        *secret = 0;
        out += "xxxx";
        *line_state = ML_MASK_LINE;
        continue;
      }
      if (end - i >= 3 && memcmp(data + i, "334", 3) == 0) *other_secret = 1;
      *line_state = ML_PLAIN;
    }
    bool after_word = (*line_state & ML_WORD_FLAG) != 0;
    bool hidden = false;
    for (int j = i; j < end; j++) {
      unsigned char c = (unsigned char)data[j];
      if (!after_word && word_char(c)) {
        int keep = 0, mode = 0;
        verdict v = judge(data + j, end - j, lf != nullptr, &keep, &mode);
        if (v != V_NONE) {
          if (v == V_CUT) keep = 0, mode = ML_MASK_LINE;
          out.append(data + i, (size_t)(j + keep - i));
          out += "xxxx";
          i = j + keep;
          *line_state = (unsigned char)mode;
          hidden = true;
          break;
        }
      }
      after_word = word_char(c);
    }
    if (hidden) continue;
    if (lf) {
      out.append(data + i, (size_t)(end + 1 - i));
      i = end + 1;
      *line_state = ML_START;
    } else {
      out.append(data + i, (size_t)(end - i));
      i = end;
      *line_state = (unsigned char)(ML_PLAIN | (after_word ? ML_WORD_FLAG : 0));
    }
  }
}

void mask_install(void) { tcp_set_mask_filter(mask_filter); }

// Whether some word of text begins as a command that carries a secret can ("authinfo", "auth",
// "pass", "tarnil", "xwide", "xindex"): most lines have none and skip the filter.
static bool may_hold_secret(const char *text) {
  bool after_word = false;
  for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
    bool w = word_char(*p);
    if (w && !after_word) {
      unsigned char c = (unsigned char)(*p | 0x20);
      if (c == 'a' || c == 'p' || c == 't' || c == 'x') return true;
    }
    after_word = w;
  }
  return false;
}

char *mask_log_text(const char *text, char *out, int size) {
  if (!text) text = "";
  if (!may_hold_secret(text)) {
    tcp_log_escape(text, (int)strlen(text), out, size);
    return out;
  }
  unsigned char state = ML_START, secret = 0, other = 0;
  std::string line(text);
  line += '\n';  // the line is whole
  std::string hidden;
  mask_filter(&state, &secret, &other, line.data(), (int)line.size(), hidden);
  tcp_log_escape(hidden.data(), (int)hidden.size() - 1, out, size);
  return out;
}
