// Phrase translation.
#include "runtime/lang.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_strlist.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_path.h"
#include "runtime/mutex.h"

namespace {


// Turns phrases into another language through dictionaries read from text files. A dictionary is a
// reference-counted hash table of phrases with their translations by language name; a handle ties
// one dictionary to a chosen language and keeps a copy of the translation it returned last.
// Translating falls back to the phrase itself when no usable translation is found. Dictionaries
// are shared under MUTEX_LANGUAGE, which lang_load takes a second time through lang_add_language,
// so it must be re-entrant; lang_find, lang_add_phrase and lang_walk leave locking to their
// callers.
struct charset_row {
  const char *language;
  const char *charset;
};

// Searched in this order.
const charset_row k_charsets[] = {
    {"English", "iso-8859-1"},     {"French", "iso-8859-1"},     {"German", "iso-8859-1"},
    {"Spanish", "iso-8859-1"},     {"Portuguese", "iso-8859-1"}, {"Italian", "iso-8859-1"},
    {"Japanese", "iso-2022-jp"},   {"Simplified Chinese", "GB2312"}, {"Chinese", "BIG5"},
    {"Afrikaans", "iso-8859-1"},   {"Albanian", "iso-8859-1"},   {"Arabic", "iso-8859-6"},
    {"Basque", "iso-8859-1"},      {"Bulgarian", "iso-8859-5"},  {"Byelorussian", "iso-8859-5"},
    {"Catalan", "iso-8859-1"},     {"Croatian", "iso-8859-2"},   {"Czech", "iso-8859-2"},
    {"Danish", "iso-8859-1"},      {"Dutch", "iso-8859-1"},      {"Estonian", "iso-8859-15"},
    {"Faroese", "iso-8859-1"},     {"Finnish", "iso-8859-1"},    {"Galician", "iso-8859-1"},
    {"Greek", "iso-8859-7"},       {"Hebrew", "iso-8859-8"},     {"Hungarian", "iso-8859-2"},
    {"Icelandic", "iso-8859-1"},   {"Irish", "iso-8859-1"},      {"Korean", "euc-kr"},
    {"Latvian", "iso-8859-13"},    {"Lithuanian", "iso-8859-13"}, {"Macedonian", "iso-8859-5"},
    {"Norwegian", "iso-8859-1"},   {"Polish", "iso-8859-2"},     {"Romanian", "iso-8859-2"},
    {"Russian", "windows-1251"},   {"Scottish", "iso-8859-1"},   {"Serbian", "iso-8859-2"},
    {"Slovak", "iso-8859-2"},      {"Slovenian", "iso-8859-2"},  {"Swedish", "iso-8859-1"},
    {"Turkish", "iso-8859-9"},     {"Ukrainian", "windows-1251"},
};
static_assert(sizeof k_charsets / sizeof k_charsets[0] == 44);

const char *const k_locales[] = {
    "chinese", "czech",   "danish",    "dutch",     "english", "finnish",   "french", "german",
    "greek",   "hungarian", "icelandic", "italian", "japanese", "korean",   "norwegian", "polish",
    "portuguese", "russian", "slovak",  "spanish",   "swedish", "turkish",
};
static_assert(sizeof k_locales / sizeof k_locales[0] == 22);

char *lower_copy(const char *text) {
  char *copy = DSTRDUP(text ? text : "");
  lib_str_lower(copy);
  return copy;
}

// The conversion letters of a format, without a cap on their number.
std::string format_letters(const char *text) {
  std::string sig;
  // Takes the first letter after each percent sign: "%-5d of %s" gives "ds", "%%" gives nothing,
  // and in "50% off" the space ends the search before a letter is found.
  for (const char *p = text; *p; p++) {
    if (*p != '%') continue;
    if (p[1] == '%') {
      p++;
      continue;
    }
    const char *q = p + 1;
    while (*q && !isalpha((unsigned char)*q) && !isspace((unsigned char)*q)) q++;
    if (!*q) break;
    if (isalpha((unsigned char)*q)) sig += *q;
    p = q;
  }
  return sig;
}

bool has_nocase(const strlist *list, const char *text) { return strlist_has_nocase(list, text) != 0; }

// The caller gets this copy and not the dictionary's own text, which another thread may change
// once the lock is gone. It lives until the next translation found on the same handle, or
// lang_close.
const char *set_last(lang_handle *h, const char *text) {
  lib_free_null(&h->last);
  h->last = DSTRDUP(text);
  return h->last;
}

void free_phrase(lang_phrase *p) {
  DFREE(p->text);
  pair_free(&p->translations);
  DFREE(p);
}

// A translation that is there, not empty and reads the same arguments as the phrase.
const char *usable_translation(lang_handle *h, const char *phrase, bool log_mismatch) {
  lang_phrase *p = lang_find(h->dict, phrase, nullptr);
  if (!p) return nullptr;
  const char *t = pair_find(p->translations, h->language);
  if (!t || !t[0]) return nullptr;
  // Without this check a printf-style caller could pass a number where the translation reads a
  // string: "%d files" and "%s Dateien" differ as "d" and "s".
  if (!lang_format_match(phrase, t)) {
    if (log_mismatch) emsg("Translation format does not match original phrase, check %%s,%%d etc");
    return nullptr;
  }
  return t;
}

void cut_line_end(char *line) {
  size_t n = strlen(line);
  while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
}

bool starts_nocase(const char *line, const char *prefix) {
  return strncasecmp(line, prefix, strlen(prefix)) == 0;
}

// The buffer must already hold terminated text, because its length is measured first.
// lang_translate_words and lang_strftime therefore add to what is there, and a caller who wants a
// fresh result must empty the buffer beforehand.
void append_bounded(char *buf, int size, const char *text) {
  if (size < 1) return;
  size_t have = strlen(buf);
  if ((int)have >= size - 1) return;
  lib_ncat(buf, text, size - 1);
}

void append_span(char *buf, int size, const char *text, size_t n) {
  std::string piece(text, n);
  append_bounded(buf, size, piece.c_str());
}

}  // namespace

// ---------------------------------------------------------------- handles

lang_handle *lang_open(lang_dict *d, const char *language) {
  if (!d) return nullptr;
  lang_handle *h = (lang_handle *)DCALLOC(1, sizeof(lang_handle));
  lang_ref(d);
  h->dict = d;
  // An unsupported or null language still yields a working handle, one that returns the phrases as
  // they are.
  if (!lang_set_language(h, language)) h->untranslated = 1;
  return h;
}

int lang_close(lang_handle **h) {
  if (!h || !*h) return 0;
  lib_free_null(&(*h)->language);
  lib_free_null(&(*h)->last);
  lang_dict_unref(&(*h)->dict);
  DFREE(*h);
  *h = nullptr;
  return 1;
}

int lang_set_language(lang_handle *h, const char *name) {
  if (!h || !name) return 0;
  if (!lang_supports(h->dict, name)) return 0;
  if (!strcasecmp(name, "english")) {
    mutex_guard lock(MUTEX_LANGUAGE);
    // English is a translation target only when the dictionary lists it. Otherwise the handle
    // passes phrases through and keeps its former language field, which lang_name ignores while
    // untranslated is set.
    if (!h->dict || !strlist_has(h->dict->languages, "english")) {
      h->untranslated = 1;
      return 1;
    }
  }
  lib_free_null(&h->language);
  h->language = lower_copy(name);
  h->untranslated = 0;
  return 1;
}

const char *lang_name(const lang_handle *h) {
  if (!h || h->untranslated || !h->language) return "english";
  return h->language;
}

int lang_is(const lang_handle *h, const char *name) {
  if (!h || !name) return 0;
  return strcasecmp(name, lang_name(h)) == 0;
}

const char *lang_charset(const char *language) {
  if (language)
    for (const charset_row &r : k_charsets)
      if (!strcasecmp(r.language, language)) return r.charset;
  return "iso-8859-1";
}

const char *lang_locale(const char *language) {
  if (language)
    for (const char *l : k_locales)
      if (!strcasecmp(l, language)) return l;
  return "C";
}

// ---------------------------------------------------------------- translating

const char *lang_translate(lang_handle *h, const char *phrase) {
  if (!h || !phrase || h->untranslated || !h->dict || !h->language) return phrase;
  mutex_guard lock(MUTEX_LANGUAGE);
  const char *t = usable_translation(h, phrase, true);
  return t ? set_last(h, t) : phrase;
}

char *lang_translate_copy(lang_handle *h, const char *phrase, char *buf, int size) {
  if (!buf || size < 1) return buf;
  lib_ncpy(buf, lib_nonnull(lang_translate(h, phrase)), size - 1);
  return buf;
}

char *lang_translate_words(lang_handle *h, char *buf, int size, const char *text) {
  if (!buf || size < 1 || !text) return buf;
  const char *p = text;
  while (*p) {
    const char *start = p;
    // "Mon, 3 May" splits into "Mon", ", 3 " and "May"; the letter runs are looked up, and the
    // rest is copied unchanged.
    bool letters = isalpha((unsigned char)*p) != 0;
    while (*p && (isalpha((unsigned char)*p) != 0) == letters) p++;
    std::string run(start, (size_t)(p - start));
    append_bounded(buf, size, letters ? lang_translate(h, run.c_str()) : run.c_str());
  }
  return buf;
}

int lang_strftime(lang_handle *h, char *buf, int size, const char *format, const struct tm *tm) {
  if (!buf || size < 1 || !format || !tm) return 1;
  // The format may itself be a text from lang_translate on this handle. A translation found below
  // would free it, so the loop reads a copy.
  std::string copy(format);
  const char *p = copy.c_str();
  while (*p) {
    const char *pct = strchr(p, '%');
    if (!pct) {
      append_bounded(buf, size, p);
      break;
    }
    append_span(buf, size, p, (size_t)(pct - p));
    if (!pct[1]) break;
    if (pct[1] == '%') {
      append_bounded(buf, size, "%");
      p = pct + 2;
      continue;
    }
    char conv[3] = {'%', pct[1], 0};
    char out[LANG_LINE_SIZE];
    size_t n = strftime(out, sizeof out, conv, tm);
    // strftime returns 0 when the result is empty or does not fit, and the array contents then
    // cannot be relied on; this makes it an empty string.
    out[n < sizeof out ? n : sizeof out - 1] = 0;
    // These three can give several words at once, as in a full date, so each word is translated
    // alone. Other conversions are looked up whole, such as a month name from %B.
    if (pct[1] == 'c' || pct[1] == 'x' || pct[1] == 'X')
      lang_translate_words(h, buf, size, out);
    else
      append_bounded(buf, size, lang_translate(h, out));
    p = pct + 2;
  }
  return 1;
}

// Unlike lang_translate, this accepts a translation whose format letters differ from the phrase's.
// A hit also replaces the handle's last text.
int lang_has_translation(lang_handle *h, const char *phrase, const char **out) {
  if (out) *out = nullptr;
  if (!h || !phrase || h->untranslated || !h->dict || !h->language) return 0;
  mutex_guard lock(MUTEX_LANGUAGE);
  lang_phrase *p = lang_find(h->dict, phrase, nullptr);
  const char *t = p ? pair_find(p->translations, h->language) : nullptr;
  if (!t || !t[0]) return 0;
  const char *kept = set_last(h, t);
  if (out) *out = kept;
  return 1;
}

int lang_format_sig(const char *text, char *buf) {
  if (!buf) return 0;
  buf[0] = 0;
  if (!text) return 0;
  std::string sig = format_letters(text);
  if (sig.size() > LANG_SIG_SIZE - 1) sig.resize(LANG_SIG_SIZE - 1);
  memcpy(buf, sig.c_str(), sig.size() + 1);
  return (int)sig.size();
}

int lang_format_match(const char *phrase, const char *translation) {
  if (!phrase || !translation) return 0;
  // Compared in full, also past the 29 letters lang_format_sig shows.
  return format_letters(phrase) == format_letters(translation) ? 1 : 0;
}

int lang_hash(const char *text, int count) {
  if (!text || count <= 0) return 0;
  unsigned int sum = 0;
  int i = 0;
  for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
    if (!isalnum(*p) || *p >= 0x80) continue;
    // Four letters or digits fill the sum from its low byte to its high byte, and the fifth starts
    // at the low byte again. Skipped characters do not move the position, so "Save as..." and
    // "Save as" share a bucket.
    sum += (unsigned int)lib_fold_table[*p] << (8 * (i % 4));
    i++;
  }
  return (int)(sum % (unsigned int)count);
}

// ---------------------------------------------------------------- dictionaries

lang_dict *lang_dict_new(int default_buckets) {
  lang_dict *d = (lang_dict *)DCALLOC(1, sizeof(lang_dict));
  // The table itself is not made yet, so that an "entries:" line in lang_load can still choose its
  // size. The count of 1 below belongs to the caller, who ends it with lang_dict_unref.
  d->default_buckets = default_buckets > 0 ? default_buckets : LANG_DEFAULT_BUCKETS;
  d->uses = 1;
  return d;
}

int lang_dict_alloc(lang_dict *d, int count) {
  // A table that exists is not resized, because each phrase sits in the bucket its hash gave for
  // that count.
  if (!d || d->buckets || count <= 0) return 0;
  d->buckets = (lang_phrase **)DCALLOC(count, sizeof(lang_phrase *));
  d->bucket_count = count;
  return 1;
}

int lang_ref(lang_dict *d) {
  if (!d) return 0;
  mutex_guard lock(MUTEX_LANGUAGE);
  return ++d->uses;
}

int lang_dict_unref(lang_dict **d) {
  if (!d || !*d) return 0;
  mutex_guard lock(MUTEX_LANGUAGE);
  lang_dict *dict = *d;
  *d = nullptr;
  if (--dict->uses > 0) return dict->uses;
  for (int i = 0; i < dict->bucket_count; i++) {
    lang_phrase *p = dict->buckets[i];
    while (p) {
      lang_phrase *next = p->next;
      free_phrase(p);
      p = next;
    }
  }
  lib_free_null(&dict->buckets);
  strlist_free(&dict->languages);
  DFREE(dict);
  return 0;
}

lang_phrase *lang_find(lang_dict *d, const char *phrase, int *bucket) {
  if (!d || !phrase) return nullptr;
  // The first lookup makes the table, so even a search can change the dictionary and needs the
  // lock.
  if (!d->buckets) lang_dict_alloc(d, d->default_buckets);
  int b = lang_hash(phrase, d->bucket_count);
  if (bucket) *bucket = b;
  for (lang_phrase *p = d->buckets[b]; p; p = p->next)
    if (!strcmp(p->text, phrase)) return p;
  return nullptr;
}

lang_phrase *lang_add_phrase(lang_dict *d, const char *phrase, int *bucket) {
  if (!d || !phrase) return nullptr;
  if (!d->buckets) lang_dict_alloc(d, d->default_buckets);
  // A bucket already found by lang_find saves a second hash. A value in range is taken as it is,
  // and a wrong one would put the phrase where lang_find does not look. Duplicates are not
  // checked, so callers search first.
  int b = bucket && *bucket >= 0 && *bucket < d->bucket_count ? *bucket : lang_hash(phrase, d->bucket_count);
  lang_phrase *p = (lang_phrase *)DCALLOC(1, sizeof(lang_phrase));
  p->text = DSTRDUP(phrase);
  p->next = d->buckets[b];
  d->buckets[b] = p;
  return p;
}

int lang_has_phrase(lang_dict *d, const char *phrase) {
  mutex_guard lock(MUTEX_LANGUAGE);
  return lang_find(d, phrase, nullptr) ? 1 : 0;
}

int lang_add_translation(lang_handle *h, const char *phrase, const char *translation) {
  if (!h || !phrase || h->untranslated || !h->dict || !h->language) return 0;
  mutex_guard lock(MUTEX_LANGUAGE);
  int b = 0;
  lang_phrase *p = lang_find(h->dict, phrase, &b);
  if (!p) p = lang_add_phrase(h->dict, phrase, &b);
  pair_add(&p->translations, h->language, translation ? translation : "", __FILE__, __LINE__, 1, 0);
  return 1;
}

int lang_supports(lang_dict *d, const char *name) {
  if (!name) return 0;
  if (!strcasecmp(name, "english")) return 1;
  if (!d) return 0;
  mutex_guard lock(MUTEX_LANGUAGE);
  return has_nocase(d->languages, name) ? 1 : 0;
}

int lang_add_language(lang_dict *d, const char *name) {
  if (!d || !name || !name[0]) return 0;
  char lower[LANG_LINE_SIZE];
  lib_ncpy(lower, name, LANG_LINE_SIZE - 1);
  // Names are kept in lower case, as in lang_set_language, so "German" and "GERMAN" make one
  // entry.
  lib_str_lower(lower);
  mutex_guard lock(MUTEX_LANGUAGE);
  if (!strlist_has(d->languages, lower)) STRLIST_ADD(&d->languages, lower, 1);
  return 1;
}

strlist *lang_languages_copy(lang_dict *d) {
  strlist *copy = nullptr;
  if (!d) return nullptr;
  mutex_guard lock(MUTEX_LANGUAGE);
  for (strlist *l = d->languages; l; l = l->next) STRLIST_ADD(&copy, l->text, 1);
  return copy;
}

int lang_walk(lang_dict *d, int (*fn)(void *arg, lang_phrase *p), void *arg) {
  if (!d || !fn) return 0;
  // The callback can stop the walk by returning 0, which becomes the result. It must not free the
  // phrase it is given, since p->next is read afterwards.
  for (int i = 0; i < d->bucket_count; i++)
    for (lang_phrase *p = d->buckets[i]; p; p = p->next)
      if (!fn(arg, p)) return 0;
  return 1;
}

int lang_load(lang_dict *d, const char *path, strlist *filter, int languages_only, char *err, int size) {
  if (err && size > 0) err[0] = 0;
  if (!d || !path) return 0;
  FILE *f = DFOPEN(path, "r");
  if (!f) {
    char why[LANG_LINE_SIZE];
    if (err && size > 0) lib_snprintf(err, size, "failed to read (%s): %s", path, lib_sys_errstr(errno, why, sizeof why));
    return 0;
  }
  mutex_guard lock(MUTEX_LANGUAGE);
  strlist *support = nullptr;
  bool had_support = false;
  lang_phrase *current = nullptr;
  char line[LANG_LINE_SIZE];
  while (dfgets(line, (int)sizeof line, f, __FILE__, __LINE__)) {
    if (line[0] == '#') continue;
    if (starts_nocase(line, "support:")) {
      had_support = true;
      if (!filter) {
        char *name = line + 8;
        while (isspace((unsigned char)*name)) name++;
        cut_line_end(name);
        STRLIST_ADD(&support, name, 1);
      }
      continue;
    }
    if (starts_nocase(line, "entries:")) {
      if (!d->buckets) {
        int n = atoi(line + 8);
        // "entries: 4000" gives 500 buckets, about eight phrases each; below 8 the division gives
        // 0 and the number itself is used.
        lang_dict_alloc(d, n / 8 ? n / 8 : n);
      }
      continue;
    }
    cut_line_end(line);
    if (!line[0]) continue;
    char *colon = strchr(line, ':');
    bool phrase_line = !isspace((unsigned char)line[0]) || !colon;
    // An indented "name: text" line before the first phrase becomes a phrase too. When just the
    // languages are wanted, no phrase is ever current, so such lines must go on to the name check
    // below.
    if (phrase_line || (!current && !languages_only)) {
      current = nullptr;
      if (!languages_only) {
        int b = 0;
        // A phrase known from an earlier file is reused, so a second load adds its translations to
        // the first.
        current = lang_find(d, line, &b);
        if (!current) current = lang_add_phrase(d, line, &b);
      }
      continue;
    }
    char *name = line;
    while (isspace((unsigned char)*name)) name++;
    *colon = 0;
    lib_str_lower(name);
    // Splitting at the first colon leaves later ones in the text: "German: Zeit: %s" gives
    // "german" and "Zeit: %s".
    char *text = colon + 1;
    while (isspace((unsigned char)*text)) text++;
    // A filter overrides the file's "support:" names. Without one, the names read so far decide,
    // and a file that has none lets every language through.
    if (filter ? !has_nocase(filter, name) : (had_support && !has_nocase(support, name))) continue;
    // A line with no text does not make its language a supported one.
    if (text[0]) lang_add_language(d, name);
    if (languages_only || !current) continue;
    pair_add(&current->translations, name, text, __FILE__, __LINE__, 1, 0);
  }
  DFCLOSE(f);
  strlist_free(&support);
  return 1;
}

int lang_print_phrase(FILE *f, const lang_phrase *p, const strlist *languages) {
  if (!f || !p) return 0;
  fprintf(f, "%s\n", p->text);
  for (const pair *t = p->translations; t; t = t->next) {
    if (!t->name[0] || !strlist_has(languages, t->name)) continue;
    // This is the layout lang_load reads: the phrase in the first column, then indented lines such
    // as "German: text".
    fprintf(f, "\t%c%s: %s\n", toupper((unsigned char)t->name[0]), t->name + 1, t->value);
  }
  for (const strlist *l = languages; l; l = l->next) {
    // Languages with no entry get a line with an empty text to fill in; loaded as it stands, it
    // counts as no translation.
    if (!l->text[0] || pair_find_node(p->translations, l->text)) continue;
    fprintf(f, "\t%c%s: \n", toupper((unsigned char)l->text[0]), l->text + 1);
  }
  fprintf(f, "\n");
  return 1;
}

int lang_save(lang_dict *d, const char *path, char *err, int size, int (*header)(FILE *f, void *arg),
              void *arg) {
  if (err && size > 0) err[0] = 0;
  if (!d || !path) return 0;
  FILE *f = DFOPEN(path, "w");
  if (!f) {
    char why[LANG_LINE_SIZE];
    if (err && size > 0) lib_snprintf(err, size, "failed to write (%s): %s", path, lib_sys_errstr(errno, why, sizeof why));
    return 0;
  }
  // The callback runs before the lock is taken, and what it writes lands above the phrases. No
  // "support:" or "entries:" line is written here otherwise.
  if (header) header(f, arg);
  {
    mutex_guard lock(MUTEX_LANGUAGE);
    for (int i = 0; i < d->bucket_count; i++)
      for (lang_phrase *p = d->buckets[i]; p; p = p->next) lang_print_phrase(f, p, d->languages);
  }
  DFCLOSE(f);
  return 1;
}
