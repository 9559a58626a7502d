// Phrase translation: fallbacks without a dictionary, the conversion check, the character set and
// locale tables, dictionary files and localised dates.
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "runtime/emsg.h"
#include "runtime/lang.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_strlist.h"
#include "runtime/mutex.h"
#include "tests/support/zn_test.h"

namespace {

using zn_test::read_file;
using zn_test::write_file;

// The tests search news.log for this as a substring, so it must follow the wording logged for a
// refused translation; text before or after it on the line does not matter.
const char *k_mismatch = "Translation format does not match original phrase, check %s,%d etc";

// Gives each test its own folder and log, a new dictionary in d and room for one handle in h. A
// test may close h or give d away, as long as it leaves the pointer null for TearDown.
class Lang : public ::testing::Test {
 protected:
  // A failed log path ends SetUp before the dictionary is made. The test body is then skipped, but
  // TearDown still runs, with d and h null.
  void SetUp() override {
    mutex_init();
    emsg_set_level("info");
    ASSERT_EQ(emsg_set_log_path(dir.file("news.log").c_str()), 1);
    d = lang_dict_new(0);
  }
  // Both pointers may be null by now, and the calls accept that. The log is closed here because
  // dir, which holds it, is destroyed with the fixture after TearDown.
  void TearDown() override {
    lang_close(&h);
    lang_dict_unref(&d);
    emsg_set_log_path("");
    emsg_close_all();
  }
  // Flushes first, as lines still in a buffer would be missing from the file. The result is the
  // whole log since SetUp, so a message found once is found again by later calls.
  std::string log() {
    emsg_flush_all();
    return read_file(dir.file("news.log"));
  }
  // A handle for language with the given phrase -> translation rows.
  void handle_for(const char *language, std::vector<std::pair<const char *, const char *>> rows) {
    // The language must be added before the open. Otherwise lang_open gives an untranslated
    // handle, on which lang_add_translation returns 0 and stores nothing.
    lang_add_language(d, language);
    h = lang_open(d, language);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->untranslated, 0);
    for (auto &r : rows) lang_add_translation(h, r.first, r.second);
  }
  zn_test::TempDir dir;
  lang_dict *d = nullptr;
  lang_handle *h = nullptr;
};

// A null dictionary gives a null handle, and each call here must take that handle and fall back,
// so callers need no check of their own.
TEST(LangNoDictionary, EverythingFallsBackToEnglish) {
  lang_handle *none = lang_open(nullptr, "french");
  EXPECT_EQ(none, nullptr);
  const char *phrase = "Hello %s";
  // Compares addresses, not text: the caller's own pointer comes back, so the result lives just as
  // long as the phrase that was passed in.
  EXPECT_EQ(lang_translate(none, phrase), phrase);
  EXPECT_EQ(lang_translate(none, nullptr), nullptr);
  EXPECT_STREQ(lang_name(none), "english");
  EXPECT_STREQ(lang_charset(lang_name(none)), "iso-8859-1");
  EXPECT_STREQ(lang_locale(lang_name(none)), "english");
  // A null handle is named "english" yet is not english for lang_is. An open but untranslated
  // handle differs: there lang_is gives 1.
  EXPECT_EQ(lang_is(none, "english"), 0);
  EXPECT_EQ(lang_set_language(none, "french"), 0);
  // Starts as a non-null value to prove that a failed lookup sets it to null.
  const char *out = "x";
  EXPECT_EQ(lang_has_translation(none, phrase, &out), 0);
  EXPECT_EQ(out, nullptr);
  char buf[8];
  // Eight bytes hold seven characters and the terminator, so "Hello world" is cut to "Hello w" and
  // stays terminated.
  EXPECT_STREQ(lang_translate_copy(none, "Hello world", buf, sizeof buf), "Hello w");
  char words[100] = "> ";
  // The result is appended to what the buffer holds, so the buffer must contain a terminated
  // string before the call.
  EXPECT_STREQ(lang_translate_words(none, words, sizeof words, "Mon, 12 Jan"), "> Mon, 12 Jan");
  EXPECT_EQ(lang_close(&none), 0);
}

// A language is found by its whole name in any case; a name that holds another language's name
// ("Simplified Chinese" holds "Chinese") is a language of its own, and a part of a name, a longer
// name or an unknown one falls back to the Western character set.
TEST(LangTables, CharsetByWholeNameWithFallback) {
  struct Case {
    const char *language;
    const char *charset;
  } cases[] = {
      {"russian", "windows-1251"},       {"RUSSIAN", "windows-1251"},  {"Russian", "windows-1251"},
      {"Simplified Chinese", "GB2312"},  {"simplified chinese", "GB2312"}, {"Chinese", "BIG5"},
      {"Japanese", "iso-2022-jp"},       {"Korean", "euc-kr"},         {"Greek", "iso-8859-7"},
      {"English", "iso-8859-1"},         {"Simplified", "iso-8859-1"}, {"Chinese Simplified", "iso-8859-1"},
      {"Russ", "iso-8859-1"},            {"russian ", "iso-8859-1"},   {"Russians", "iso-8859-1"},
      {"klingon", "iso-8859-1"},         {"", "iso-8859-1"},
  };
  // The brackets keep an empty name or a trailing blank visible in a failure message.
  for (const Case &c : cases) EXPECT_STREQ(lang_charset(c.language), c.charset) << "(" << c.language << ")";
  EXPECT_STREQ(lang_charset(nullptr), "iso-8859-1");
}

// The locale of a language that has one is its name in lower case, whatever case it was asked in;
// a language without one (even one with a character set of its own) and an unknown name get "C".
TEST(LangTables, LocaleIsTheLowerCaseNameOrC) {
  struct Case {
    const char *language;
    const char *locale;
  } cases[] = {
      {"GERMAN", "german"}, {"German", "german"}, {"german", "german"}, {"Chinese", "chinese"},
      {"Simplified Chinese", "C"}, {"Arabic", "C"}, {"Germa", "C"}, {"klingon", "C"}, {"", "C"},
  };
  for (const Case &c : cases) EXPECT_STREQ(lang_locale(c.language), c.locale) << "(" << c.language << ")";
  // A null name gives "C", whereas a null handle leads to "english", because lang_name turns the
  // handle into that name before the locale is looked up.
  EXPECT_STREQ(lang_locale(nullptr), "C");
}

// A signature has one letter for each conversion, with flags, width and precision left out:
// "%-20s" gives "s" and "%5.2f" gives "f". The letter is the first one met, so "%ld" shows as "l",
// and a '*' width adds nothing. "%%" is consumed as a pair, which is why "%%d %d" gives one "d"
// and not two.
TEST(LangFormat, ConversionLetters) {
  struct Case {
    const char *text;
    const char *sig;
  } cases[] = {
      {"plain", ""},           {"%s", "s"},          {"%-20s", "s"},     {"%5.2f", "f"},
      {"%ld items", "l"},      {"100%% done", ""},   {"100% sure", ""},  {"%d of %s", "ds"},
      {"%%d %d", "d"},         {"trailing %", ""},   {"%*d", "d"},       {"%", ""},
  };
  for (const Case &c : cases) {
    char buf[LANG_SIG_SIZE];
    EXPECT_EQ(lang_format_sig(c.text, buf), (int)strlen(c.sig)) << c.text;
    EXPECT_STREQ(buf, c.sig) << c.text;
  }
  // Of 35 conversions 29 are kept. The count returned is that of the letters stored, not of the
  // conversions found.
  std::string many;
  for (int i = 0; i < 35; i++) many += "%d ";
  char buf[LANG_SIG_SIZE];
  EXPECT_EQ(lang_format_sig(many.c_str(), buf), 29);
  EXPECT_EQ(std::string(buf), std::string(29, 'd'));
}

// A translation replaces the format while the arguments stay as they are, so number, order and
// letters must agree: "ds" against "sd" is refused. Width and flags may differ, as they do not
// change the argument taken.
TEST(LangFormat, Match) {
  EXPECT_EQ(lang_format_match("%d of %s", "%d von %s"), 1);
  EXPECT_EQ(lang_format_match("%d of %s", "%s: %d"), 0);
  EXPECT_EQ(lang_format_match("%d", "%d %d"), 0);
  EXPECT_EQ(lang_format_match("%d %d", "%d"), 0);
  EXPECT_EQ(lang_format_match("%-5s", "%s"), 1);
  EXPECT_EQ(lang_format_match("none", "keine"), 1);
  EXPECT_EQ(lang_format_match(nullptr, "x"), 0);
  EXPECT_EQ(lang_format_match("x", nullptr), 0);
  // Past the letters a signature shows, the conversions still have to agree.
  std::string a, b;
  // Both texts begin with 30 "%d" and differ in the 31st conversion. Their signatures are the same
  // 29 letters, so comparing signatures alone would wrongly give a match. b is copied before a
  // gets its own last conversion.
  for (int i = 0; i < 30; i++) a += "%d ";
  b = a + "%s";
  a += "%d";
  EXPECT_EQ(lang_format_match(a.c_str(), b.c_str()), 0);
  EXPECT_EQ(lang_format_match(a.c_str(), a.c_str()), 1);
}

TEST(LangHash, LettersAndDigitsInGroupsOfFour) {
  // Each group of four is packed with its first character in the lowest byte, and the groups are
  // added. "abcd" is 1684234849 and "e1" is 12645, together 1684247494; that is below INT_MAX, so
  // the modulo leaves it unchanged.
  unsigned int expect = 'a' + ('b' << 8) + ('c' << 16) + ((unsigned)'d' << 24) + 'e' + ('1' << 8);
  EXPECT_EQ(lang_hash("abcde1", INT_MAX), (int)(expect % (unsigned)INT_MAX));
  // Characters other than letters and digits are dropped and case is folded before grouping, so
  // both texts hash as "abcde1". Equal hashes therefore do not mean equal phrases; a lookup must
  // still compare the text.
  EXPECT_EQ(lang_hash("A-b C.d?E 1!", INT_MAX), lang_hash("abcde1", INT_MAX));
  EXPECT_EQ(lang_hash("anything", 1), 0);
  EXPECT_EQ(lang_hash("", 500), 0);
  // A thousand groups of 2054847098 overflow 32 bits many times over. The result must still lie in
  // 0 to 499, because it is used as a bucket index.
  std::string long_text(4000, 'z');
  int v = lang_hash(long_text.c_str(), 500);
  EXPECT_GE(v, 0);
  EXPECT_LT(v, 500);
}

// The rows are, in order, a fitting translation, one with its conversions swapped, one with a
// conversion too many, an empty one and one without conversions.
TEST_F(Lang, TranslatesAndChecksConversions) {
  handle_for("French", {{"Hello %s", "Bonjour %s"},
                        {"%d messages in %s", "%s: %d messages"},
                        {"%d new", "%d nouveaux %d"},
                        {"Empty", ""},
                        {"Plain", "Simple"}});
  // The language was added as "French"; names come back in lower case.
  EXPECT_STREQ(lang_name(h), "french");
  EXPECT_EQ(lang_is(h, "FRENCH"), 1);
  EXPECT_EQ(lang_is(h, "english"), 0);
  EXPECT_STREQ(lang_translate(h, "Hello %s"), "Bonjour %s");
  // The handle remembers the translation it gave last.
  EXPECT_STREQ(h->last, "Bonjour %s");
  EXPECT_STREQ(lang_translate(h, "Plain"), "Simple");
  EXPECT_STREQ(lang_translate(h, "Unknown phrase"), "Unknown phrase");
  EXPECT_EQ(log().find("Translation format"), std::string::npos);

  EXPECT_STREQ(lang_translate(h, "Empty"), "Empty");  // empty: not used, not logged
  EXPECT_EQ(log().find("Translation format"), std::string::npos);

  // "ds" does not match "sd", so the phrase itself comes back and the refusal is logged.
  EXPECT_STREQ(lang_translate(h, "%d messages in %s"), "%d messages in %s");
  std::string l = log();
  EXPECT_NE(l.find(k_mismatch), std::string::npos) << l;
  EXPECT_STREQ(lang_translate(h, "%d new"), "%d new");  // one conversion more
  l = log();
  // The log still holds the first refusal, so the search goes on one character past it. A second
  // hit proves that "%d new" was logged too.
  size_t first = l.find(k_mismatch);
  EXPECT_NE(l.find(k_mismatch, first + 1), std::string::npos);

  const char *out = nullptr;
  EXPECT_EQ(lang_has_translation(h, "Plain", &out), 1);
  EXPECT_STREQ(out, "Simple");
  // A stored but empty translation counts as none, which agrees with lang_translate falling back
  // for it.
  EXPECT_EQ(lang_has_translation(h, "Empty", &out), 0);
  EXPECT_EQ(lang_has_translation(h, "Nope", nullptr), 0);
  char buf[5];
  EXPECT_STREQ(lang_translate_copy(h, "Plain", buf, sizeof buf), "Simp");

  EXPECT_EQ(lang_has_phrase(d, "Plain"), 1);
  // Phrases are compared with case, unlike language names, although "Plain" and "plain" hash
  // alike.
  EXPECT_EQ(lang_has_phrase(d, "plain"), 0);
}

TEST_F(Lang, ReplacingATranslation) {
  handle_for("german", {{"Yes", "Ja"}});
  lang_add_translation(h, "Yes", "Jawohl");
  EXPECT_STREQ(lang_translate(h, "Yes"), "Jawohl");
  lang_phrase *p = lang_find(d, "Yes", nullptr);
  ASSERT_NE(p, nullptr);
  // A single node shows that the second add changed the existing row instead of linking another
  // one for the same language.
  EXPECT_EQ(p->translations->next, nullptr);
}

TEST_F(Lang, LanguagesAndEnglish) {
  lang_add_language(d, "German");
  EXPECT_EQ(lang_add_language(d, ""), 0);
  EXPECT_EQ(lang_supports(d, "GERMAN"), 1);
  // English counts as supported before it has been added, since the phrases themselves can serve
  // as its text.
  EXPECT_EQ(lang_supports(d, "english"), 1);
  EXPECT_EQ(lang_supports(d, "french"), 0);

  h = lang_open(d, "french");  // not supported: an untranslated handle
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->untranslated, 1);
  EXPECT_STREQ(lang_name(h), "english");
  EXPECT_EQ(lang_is(h, "English"), 1);
  // An untranslated handle has no language to store under; the phrase is not added either, as the
  // next check shows.
  EXPECT_EQ(lang_add_translation(h, "Yes", "Oui"), 0);
  EXPECT_EQ(lang_has_phrase(d, "Yes"), 0);
  EXPECT_EQ(lang_set_language(h, "klingon"), 0);
  EXPECT_EQ(lang_set_language(h, "German"), 1);
  EXPECT_STREQ(lang_name(h), "german");
  // The dictionary does not list english at this point, so the switch succeeds but makes the
  // handle untranslated again.
  EXPECT_EQ(lang_set_language(h, "ENGLISH"), 1);
  EXPECT_EQ(h->untranslated, 1);
  lang_close(&h);

  // A dictionary that lists english translates into it.
  lang_add_language(d, "english");
  // The same name that gave an untranslated handle above now gives a translating one, because the
  // list is consulted at the time of opening.
  h = lang_open(d, "English");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->untranslated, 0);
  EXPECT_STREQ(lang_name(h), "english");
  lang_add_translation(h, "Colour", "Color");
  EXPECT_STREQ(lang_translate(h, "Colour"), "Color");

  // The copy belongs to the caller and is released with strlist_free.
  strlist *copy = lang_languages_copy(d);
  std::vector<std::string> names;
  for (strlist *l = copy; l; l = l->next) names.push_back(l->text);
  strlist_free(&copy);
  // Names are in lower case and in the order they were added. "french" and "klingon" are missing:
  // failing to open or set a language does not add it.
  EXPECT_EQ(names, (std::vector<std::string>{"german", "english"}));
}

TEST_F(Lang, HandlesHoldTheDictionary) {
  lang_add_language(d, "dutch");
  h = lang_open(d, "dutch");
  // One use is the fixture's, from lang_dict_new, and the other is the handle's, from lang_open.
  EXPECT_EQ(d->uses, 2);
  lang_add_translation(h, "Yes", "Ja");
  // The fixture's pointer is moved out and d is cleared, so TearDown does not release the same use
  // a second time.
  lang_dict *owner = d;
  d = nullptr;
  EXPECT_EQ(lang_dict_unref(&owner), 1);
  EXPECT_EQ(owner, nullptr);
  EXPECT_STREQ(lang_translate(h, "Yes"), "Ja");  // still alive through the handle
  lang_close(&h);                                 // the last use frees it
  EXPECT_EQ(h, nullptr);
}

TEST_F(Lang, WordsAndDates) {
  handle_for("french", {{"Mon", "lun"}, {"Jan", "janv"}, {"January", "janvier"}, {"Monday", "lundi"}});
  char words[100] = "";
  // Words are looked up without the punctuation next to them: "Mon," becomes "lun,". Numbers,
  // commas and blanks pass through unchanged.
  EXPECT_STREQ(lang_translate_words(h, words, sizeof words, "Mon, 12 Jan 2004"), "lun, 12 janv 2004");

  struct tm tm = {};
  // tm_year counts from 1900 and tm_mon from 0, so this is 12 January 2004. strftime does not work
  // out the weekday from the date, so tm_wday must be set to Monday by hand.
  tm.tm_year = 104;
  tm.tm_mon = 0;
  tm.tm_mday = 12;
  tm.tm_wday = 1;
  tm.tm_hour = 7;
  tm.tm_min = 5;
  char buf[200] = "Date: ";
  // Like lang_translate_words, this appends, so "Date: " stays in front.
  EXPECT_EQ(lang_strftime(h, buf, sizeof buf, "%A %d %B %Y, %H:%M", &tm), 1);
  EXPECT_STREQ(buf, "Date: lundi 12 janvier 2004, 07:05");

  // Emptied before each further call, as the new text would otherwise follow the old.
  buf[0] = 0;
  // "%%" must be taken as a pair; reading the "%d" inside "%%d" would put the day, 12, into the
  // text.
  lang_strftime(h, buf, sizeof buf, "%%d and 100%%", &tm);
  EXPECT_STREQ(buf, "%d and 100%");

  buf[0] = 0;
  // "%c" expands to "Mon Jan 12 07:05:00 2004", in which "Mon" and "Jan" are then translated one
  // at a time. The order of the parts stays English.
  lang_strftime(h, buf, sizeof buf, "[%c]", &tm);  // whole dates go word by word
  EXPECT_STREQ(buf, "[lun janv 12 07:05:00 2004]");

  buf[0] = 0;
  lang_strftime(h, buf, sizeof buf, "%d%", &tm);  // a lone '%' at the end ends the work
  EXPECT_STREQ(buf, "12");

  // Ten bytes with "ab" already in them leave room for seven characters and the terminator, so
  // "lundi janvier" is cut after "lundi j".
  char small[10] = "ab";
  lang_strftime(h, small, sizeof small, "%A %B", &tm);
  EXPECT_STREQ(small, "ablundi j");
}

// Header lines come first, then phrases at the left margin, each followed by indented "language:
// text" rows. The irregular lines are deliberate cases for the loader: a header without a blank
// after its colon, a row before any phrase, a language outside the support lines, blanks instead
// of a tab, a CR LF ending, an empty translation and a phrase that looks like a header.
const char *k_file =
    "# test dictionary\n"
    "support: French\n"
    "Support:German\n"
    "entries: 80\n"
    "\tFrench: orphan\n"
    "Hello\n"
    "\tFrench: Bonjour\n"
    "\tGerman: Hallo\n"
    "\tItalian: Ciao\n"
    "\n"
    "Goodbye %s\n"
    "  french:   Au revoir %s\r\n"
    "\tGerman: \n"
    "Time: now\n"
    "\tFrench: maintenant\n";

TEST_F(Lang, LoadFile) {
  ASSERT_TRUE(write_file(dir.file("dict.txt"), k_file));
  // Filled beforehand to show that a successful load empties the error text.
  char err[200] = "x";
  ASSERT_EQ(lang_load(d, dir.file("dict.txt").c_str(), nullptr, 0, err, sizeof err), 1);
  EXPECT_STREQ(err, "");
  EXPECT_EQ(d->bucket_count, 10);  // entries / 8

  strlist *langs = lang_languages_copy(d);
  std::vector<std::string> names;
  for (strlist *l = langs; l; l = l->next) names.push_back(l->text);
  strlist_free(&langs);
  EXPECT_EQ(names, (std::vector<std::string>{"french", "german"}));  // italian unsupported, no text

  h = lang_open(d, "french");
  EXPECT_STREQ(lang_translate(h, "Hello"), "Bonjour");
  // This row is indented with blanks, has extra blanks after the colon and ends in CR LF. None of
  // that may reach the translation.
  EXPECT_STREQ(lang_translate(h, "Goodbye %s"), "Au revoir %s");
  EXPECT_STREQ(lang_translate(h, "Time: now"), "maintenant");  // a phrase line with a colon
  EXPECT_EQ(lang_has_phrase(d, "\tFrench: orphan"), 1);      // before any phrase: a phrase
  lang_set_language(h, "german");
  EXPECT_STREQ(lang_translate(h, "Hello"), "Hallo");
  // The German row is empty, so the phrase itself is used.
  EXPECT_STREQ(lang_translate(h, "Goodbye %s"), "Goodbye %s");
  lang_phrase *p = lang_find(d, "Hello", nullptr);
  ASSERT_NE(p, nullptr);
  // Rows of an unsupported language are dropped while loading, not merely hidden: the phrase has
  // no such pair.
  EXPECT_EQ(pair_find(p->translations, "italian"), nullptr);
}

// A filter takes the place of the support lines: Italian is loaded although they do not name it,
// and French is left out although they do. Case does not matter in the filter either.
TEST_F(Lang, LoadWithFilterAndLanguagesOnly) {
  ASSERT_TRUE(write_file(dir.file("dict.txt"), k_file));
  strlist *filter = nullptr;
  STRLIST_ADD(&filter, "ITALIAN", 1);
  ASSERT_EQ(lang_load(d, dir.file("dict.txt").c_str(), filter, 0, nullptr, 0), 1);
  // Freed straight after the load, so the checks below also show that the dictionary does not
  // depend on the filter list.
  strlist_free(&filter);
  EXPECT_EQ(lang_supports(d, "italian"), 1);
  EXPECT_EQ(lang_supports(d, "french"), 0);
  h = lang_open(d, "italian");
  EXPECT_STREQ(lang_translate(h, "Hello"), "Ciao");

  lang_dict *only = lang_dict_new(7);
  // With the fourth argument set, the support lines are read but the phrases are not stored.
  ASSERT_EQ(lang_load(only, dir.file("dict.txt").c_str(), nullptr, 1, nullptr, 0), 1);
  EXPECT_EQ(lang_supports(only, "french"), 1);
  EXPECT_EQ(lang_supports(only, "german"), 1);
  EXPECT_EQ(lang_has_phrase(only, "Hello"), 0);
  lang_dict_unref(&only);
}

// Without support lines and filter, each language met in a row is added to the list.
TEST_F(Lang, LoadWithoutSupportLinesTakesEveryLanguage) {
  ASSERT_TRUE(write_file(dir.file("d.txt"), "Yes\n\tspanish: Si\n\tDutch: Ja\n"));
  ASSERT_EQ(lang_load(d, dir.file("d.txt").c_str(), nullptr, 0, nullptr, 0), 1);
  // The file has no entries line, so the bucket count is the default and not a derived one.
  EXPECT_EQ(d->bucket_count, 500);
  EXPECT_EQ(lang_supports(d, "Spanish"), 1);
  EXPECT_EQ(lang_supports(d, "dutch"), 1);
}

// Callback for lang_walk: non-zero goes on, 0 stops. The first phrase gives 1 < 2, so 1; the
// second gives 2 < 2, so 0.
int count_phrase(void *arg, lang_phrase *) {
  int *n = (int *)arg;
  return ++*n < 2;
}

// Called by lang_save with the argument it was given; what it prints comes ahead of the phrases in
// the file.
int write_header(FILE *f, void *arg) {
  fprintf(f, "support: %s\n", (const char *)arg);
  return 1;
}

TEST_F(Lang, SaveAndReadBack) {
  lang_add_language(d, "french");
  lang_add_language(d, "german");
  h = lang_open(d, "french");
  lang_add_translation(h, "Hello", "Bonjour");
  lang_set_language(h, "german");
  lang_add_translation(h, "Bye", "Tschuess");

  int n = 0;
  // The dictionary has exactly two phrases, so n would be 2 without a stop as well; it is the 0
  // returned here that shows the callback's answer was passed on.
  EXPECT_EQ(lang_walk(d, count_phrase, &n), 0);
  EXPECT_EQ(n, 2);

  std::string path = dir.file("out.txt");
  char err[200];
  // The header names french alone, although the dictionary also has german. This decides what the
  // load further down accepts.
  ASSERT_EQ(lang_save(d, path.c_str(), err, sizeof err, write_header, (void *)"french"), 1);
  std::string text = read_file(path);
  // Searching backwards from position 0 can match at the very start alone, so this means "begins
  // with".
  EXPECT_EQ(text.rfind("support: french\n", 0), 0u);
  // A phrase's own translations come first, followed by an empty row for each listed language it
  // lacks, then a blank line. Hello lacks German and Bye lacks French, hence the opposite order of
  // the rows.
  EXPECT_NE(text.find("Hello\n\tFrench: Bonjour\n\tGerman: \n\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Bye\n\tGerman: Tschuess\n\tFrench: \n\n"), std::string::npos) << text;

  lang_dict *back = lang_dict_new(0);
  ASSERT_EQ(lang_load(back, path.c_str(), nullptr, 0, nullptr, 0), 1);
  lang_handle *bh = lang_open(back, "french");
  EXPECT_STREQ(lang_translate(bh, "Hello"), "Bonjour");
  EXPECT_STREQ(lang_translate(bh, "Bye"), "Bye");  // german is not in the header's support
  lang_close(&bh);
  lang_dict_unref(&back);
}

TEST_F(Lang, FileFailures) {
  char err[300];
  EXPECT_EQ(lang_load(d, dir.file("missing.txt").c_str(), nullptr, 0, err, sizeof err), 0);
  EXPECT_EQ(std::string(err), "failed to read (" + dir.file("missing.txt") + "): No such file or directory");
  // The parent folders do not exist, and lang_save does not create them.
  EXPECT_EQ(lang_save(d, dir.file("no/such/out.txt").c_str(), err, sizeof err, nullptr, nullptr), 0);
  EXPECT_EQ(std::string(err).rfind("failed to write (", 0), 0u);
}

TEST_F(Lang, BucketsAreMadeOnce) {
  EXPECT_EQ(lang_dict_alloc(d, 0), 0);
  EXPECT_EQ(lang_dict_alloc(d, 16), 1);
  // A second size is refused: phrases are placed by hash modulo the bucket count, so those stored
  // under 16 buckets would not be found under 32.
  EXPECT_EQ(lang_dict_alloc(d, 32), 0);
  int b = -1;
  // A failed search still reports the bucket the phrase belongs to. lang_add_phrase can take that
  // index, or null to work it out itself.
  EXPECT_EQ(lang_find(d, "Abc", &b), nullptr);
  EXPECT_EQ(b, lang_hash("Abc", 16));
  lang_phrase *p1 = lang_add_phrase(d, "Abc", &b);
  lang_phrase *p2 = lang_add_phrase(d, "a.b.c", nullptr);  // same bucket, kept apart
  // Both texts reduce to "abc", 0x636261, which modulo 16 is bucket 1. New phrases go to the head
  // of the chain, so the later one comes first.
  EXPECT_EQ(d->buckets[b], p2);
  EXPECT_EQ(p2->next, p1);
  EXPECT_EQ(lang_find(d, "a.b.c", nullptr), p2);
  EXPECT_EQ(lang_find(d, "Abc", nullptr), p1);
}

}  // namespace
