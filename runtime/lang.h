// Phrase translation: a dictionary of English phrases with translations, handles that translate
// for one request's language, and the character set and locale of a language.
#pragma once
#include <stdio.h>
#include <time.h>

struct strlist;
struct pair;

struct lang_phrase {
  char *text;           // the English phrase
  pair *translations;   // language name -> translated text
  lang_phrase *next;    // next of the same bucket
};

struct lang_dict {
  strlist *languages;   // lower-case names the dictionary translates into
  lang_phrase **buckets;
  int bucket_count;
  int default_buckets;  // used when the buckets are made without a size from a file
  int uses;             // 1 when made, one more per open handle
};

struct lang_handle {
  lang_dict *dict;
  char *language;    // lower case
  int untranslated;  // every phrase comes back unchanged
  char *last;        // the text last returned; valid until the handle's next call
};

enum { LANG_DEFAULT_BUCKETS = 500, LANG_SIG_SIZE = 30, LANG_LINE_SIZE = 1000 };

// Handles. All of these accept a NULL handle (no dictionary): nothing is translated.
lang_handle *lang_open(lang_dict *d, const char *language);
int lang_close(lang_handle **h);
int lang_set_language(lang_handle *h, const char *name);
const char *lang_name(const lang_handle *h);
int lang_is(const lang_handle *h, const char *name);
const char *lang_charset(const char *language);  // "iso-8859-1" for unknown or NULL
const char *lang_locale(const char *language);   // "C" for unknown or NULL

// Translating.
const char *lang_translate(lang_handle *h, const char *phrase);
char *lang_translate_copy(lang_handle *h, const char *phrase, char *buf, int size);
char *lang_translate_words(lang_handle *h, char *buf, int size, const char *text);
int lang_strftime(lang_handle *h, char *buf, int size, const char *format, const struct tm *tm);
int lang_has_translation(lang_handle *h, const char *phrase, const char **out);
// Conversion letters of a printf format (at most 29) into buf (LANG_SIG_SIZE bytes); their count.
int lang_format_sig(const char *text, char *buf);
int lang_format_match(const char *phrase, const char *translation);
int lang_hash(const char *text, int count);

// Dictionaries.
lang_dict *lang_dict_new(int default_buckets);
int lang_dict_alloc(lang_dict *d, int count);
int lang_ref(lang_dict *d);
int lang_dict_unref(lang_dict **d);
lang_phrase *lang_find(lang_dict *d, const char *phrase, int *bucket);
lang_phrase *lang_add_phrase(lang_dict *d, const char *phrase, int *bucket);
int lang_has_phrase(lang_dict *d, const char *phrase);
int lang_add_translation(lang_handle *h, const char *phrase, const char *translation);
int lang_supports(lang_dict *d, const char *name);
int lang_add_language(lang_dict *d, const char *name);
strlist *lang_languages_copy(lang_dict *d);  // the caller frees it with strlist_free
// Calls fn(arg, phrase) bucket by bucket; stops at the first 0 (and returns 0). Takes no lock.
int lang_walk(lang_dict *d, int (*fn)(void *arg, lang_phrase *p), void *arg);
int lang_load(lang_dict *d, const char *path, strlist *filter, int languages_only, char *err, int size);
int lang_save(lang_dict *d, const char *path, char *err, int size, int (*header)(FILE *f, void *arg),
              void *arg);
int lang_print_phrase(FILE *f, const lang_phrase *p, const strlist *languages);
