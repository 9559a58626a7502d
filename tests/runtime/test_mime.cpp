// The MIME reader over real-shaped messages, its decoded bodies and the safe writing of parts.
#include <gtest/gtest.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "runtime/dfopen.h"
#include "runtime/mime.h"
#include "tests/support/zn_death.h"
#include "tests/support/zn_test.h"

namespace {

// These tests feed messages to mime_next and record what each call gives: the kind of step, the
// raw line, the decoded bytes and the part number at that moment. walk_file reads through a file
// and keeps a Walk of all steps plus the final state, while walk_memory reads from a block and
// lets a test set options first. Both create a state, call mime_next until MIME_END and free the
// state. The later tests cover the other end, where a part's file name is reduced to a plain name
// by mime_part_name and a file is created for it by mime_part_create.
struct Step {
  int kind;
  std::string line;
  std::string data;
  std::string part;
};

// The fields after steps are copied from the reader's state once the walk has ended, because the
// state itself is freed before the Walk is returned.
struct Walk {
  std::vector<Step> steps;
  int mime_seen = 0;
  std::string content_type;  // of the state at the end
  int depth = 0;
  int in_headers = 0;

  std::vector<int> kinds() const {
    std::vector<int> k;
    for (const Step &s : steps) k.push_back(s.kind);
    return k;
  }
  // Decoded body bytes by the part number that was current when they were read.
  std::map<std::string, std::string> bodies() const {
    // Pieces of one part are joined in reading order, so a body given in several steps compares as
    // one string.
    std::map<std::string, std::string> out;
    for (const Step &s : steps)
      if (s.kind == MIME_BODY) out[s.part] += s.data;
    return out;
  }
};

// Walks msg stored in a file; size is the size of the line and data outs.
Walk walk_file(const std::string &msg, int size = 1000, void (*check)(const mime_state *, const Step &) = nullptr) {
  zn_test::TempDir dir;
  EXPECT_TRUE(zn_test::write_file(dir.file("msg.txt"), msg));
  FILE *f = DFOPEN(dir.file("msg.txt").c_str(), "rb");
  EXPECT_NE(f, nullptr);
  mime_state *s = nullptr;
  EXPECT_EQ(mime_new(&s), 1);
  Walk w;
  std::vector<char> line((size_t)size), data((size_t)size);
  // The bound turns a reader that never reports the end into a finished loop instead of a hanging
  // test.
  for (int guard = 0; guard < 100000; guard++) {
    // A call that forgets to set the length leaves -1 here, which the checks below or the string
    // construction would expose.
    int len = -1;
    int kind = mime_next(s, f, line.data(), data.data(), &len, size);
    if (kind == MIME_END) {
      EXPECT_EQ(len, 0);
      break;
    }
    // The length stays below size because the last byte of the out is kept for the terminator.
    EXPECT_LT(len, size);
    EXPECT_LT(strlen(line.data()), (size_t)size);
    if (kind != MIME_BODY) {
      EXPECT_EQ(len, 0);
    }
    // The data is built from the returned length, since decoded bytes may include a zero. The part
    // number is copied now because later steps change it.
    Step st{kind, line.data(), std::string(data.data(), (size_t)len), s->part};
    // The check sees the state as it stands at this step. Fields such as the file name are reset
    // at the next boundary, so reading them after the walk would be too late.
    if (check) check(s, st);
    w.steps.push_back(st);
  }
  w.mime_seen = s->mime_seen;
  w.content_type = s->content_type;
  w.depth = s->depth;
  w.in_headers = s->in_headers;
  mime_free(&s);
  EXPECT_EQ(s, nullptr);
  DFCLOSE(f);
  return w;
}

TEST(Mime, PlainMessageGivesHeadersEndAndBody) {
  Walk w = walk_file("From: a@b.example\r\nSubject: hi\r\n\r\nline one\r\nline two\r\n");
  EXPECT_EQ(w.kinds(), (std::vector<int>{MIME_HEADER, MIME_HEADER, MIME_HEADERS_END, MIME_BODY, MIME_BODY}));
  EXPECT_EQ(w.steps[0].line, "From: a@b.example\r\n");
  EXPECT_EQ(w.steps[2].line, "\r\n");
  EXPECT_EQ(w.steps[3].data, "line one\r\n");
  // Without a transfer encoding the data is the line itself, line end included.
  EXPECT_EQ(w.steps[4].data, w.steps[4].line);
  EXPECT_EQ(w.mime_seen, 0);
}

TEST(Mime, HeaderBlockEndsOnBareLineFeed) {
  Walk w = walk_file("Subject: x\n\nbody\n");
  EXPECT_EQ(w.kinds(), (std::vector<int>{MIME_HEADER, MIME_HEADERS_END, MIME_BODY}));
}

// The message nests two levels: part 1.1 is the alternative holding 1.1.1 and 1.1.2, and 1.2 is
// the attachment. It mixes quoted and bare boundary values, continuations that start with a blank
// or a tab, encodings in both cases, a soft line break, a damaged base64 line, and text before the
// first and after the last boundary.
const char *k_mixed =
    "From: Someone <someone@example.org>\r\n"
    "Subject: report\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed;\r\n"
    " boundary=\"XY\"\r\n"
    "\r\n"
    "This is a multi-part message.\r\n"
    "--XY\r\n"
    "Content-Type: multipart/alternative; boundary=ALT\r\n"
    "\r\n"
    "--ALT\r\n"
    "Content-Type: text/plain; charset=\"utf-8\"\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "caf=C3=A9 =3D ok=\r\n"
    "next\r\n"
    "--ALT\r\n"
    "Content-Type: text/html\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "PGI+aGk8L2I+\r\n"
    "--ALT--\r\n"
    "--XY\r\n"
    "Content-Type: application/octet-stream; name=\"data.bin\"\r\n"
    "Content-Transfer-Encoding: BASE64\r\n"
    "Content-Disposition: attachment;\r\n"
    "\tfilename=\"report 1.bin\"\r\n"
    "Content-ID: <Part1@Example.org>\r\n"
    "\r\n"
    "QUJD\r\n"
    "QU!D\r\n"
    "--XY--\r\n"
    "epilogue\r\n";

TEST(Mime, MixedWithNestedAlternative) {
  // These are static because the check is a plain function pointer, so the lambda passed for it
  // cannot capture locals.
  static std::vector<std::string> names, ids, types;
  // Static vectors keep their contents if the test runs again in the same process, and the counts
  // below would then be wrong.
  names.clear();
  ids.clear();
  types.clear();
  Walk w = walk_file(k_mixed, 1000, [](const mime_state *s, const Step &st) {
    if (st.kind == MIME_HEADERS_END) {
      names.push_back(s->file_name);
      ids.push_back(s->content_id);
      types.push_back(s->content_type);
    }
  });
  // The checks below index into this sequence: step 13 is the first body line of 1.1.1, step 20
  // the line --ALT-- and step 29 the line --XY--. Adding a line to the message shifts them all.
  std::vector<int> expect = {
      MIME_HEADER, MIME_HEADER, MIME_HEADER, MIME_CONTENT_TYPE, MIME_HEADERS_END,  // message
      MIME_BODY,                                                                   // preamble
      MIME_BOUNDARY, MIME_CONTENT_TYPE, MIME_HEADERS_END,                          // 1.1
      MIME_BOUNDARY, MIME_CONTENT_TYPE, MIME_HEADER, MIME_HEADERS_END, MIME_BODY, MIME_BODY,  // 1.1.1
      MIME_BOUNDARY, MIME_CONTENT_TYPE, MIME_HEADER, MIME_HEADERS_END, MIME_BODY,  // 1.1.2
      MIME_BOUNDARY,                                                               // --ALT--
      MIME_BOUNDARY, MIME_CONTENT_TYPE, MIME_HEADER, MIME_HEADER, MIME_HEADER, MIME_HEADERS_END,  // 1.2
      MIME_BODY, MIME_BODY,
      MIME_BOUNDARY, MIME_BODY};  // --XY--, epilogue
  // This must stop the test on a mismatch, because the fixed indexes below would run past a
  // shorter list.
  ASSERT_EQ(w.kinds(), expect);
  // The continuation of the message's Content-Type is folded in, not given as a line.
  EXPECT_EQ(w.steps[3].line, "Content-Type: multipart/mixed;\r\n");
  // Looking for continuations reads one line too far. That line, here the empty one, is still
  // given as the next step.
  EXPECT_EQ(w.steps[4].line, "\r\n");
  EXPECT_EQ(w.mime_seen, 1);

  EXPECT_EQ(w.steps[6].part, "1.1");
  EXPECT_EQ(w.steps[9].part, "1.1.1");
  EXPECT_EQ(w.steps[15].part, "1.1.2");
  EXPECT_EQ(w.steps[20].part, "1.1");  // the alternative closed
  EXPECT_EQ(w.steps[21].part, "1.2");
  EXPECT_EQ(w.steps[29].part, "1");
  EXPECT_EQ(w.depth, 1);
  EXPECT_EQ(w.in_headers, 0);  // a closing boundary leaves header mode off

  EXPECT_EQ(w.steps[13].data, "caf\xC3\xA9 = ok");  // soft break removed
  EXPECT_EQ(w.steps[14].data, "next\r\n");
  // The line end of a base64 line is not part of the decoded bytes, unlike the quoted-printable
  // line above.
  EXPECT_EQ(w.steps[19].data, "<b>hi</b>");
  EXPECT_EQ(w.steps[27].data, "ABC");
  EXPECT_EQ(w.steps[28].data, "");  // a character outside the alphabet spoils the line
  EXPECT_EQ(w.steps[30].data, "epilogue\r\n");  // encoding reset by the boundary

  // There is one entry for each header block, in the order message, 1.1, 1.1.1, 1.1.2, 1.2. Index
  // 4 is therefore the attachment and index 2 the plain text part.
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[4], "report 1.bin");  // the disposition, folded, comes after the type's name
  // The angle brackets are removed and the letters lowered.
  EXPECT_EQ(ids[4], "part1@example.org");
  EXPECT_EQ(types[2], "text/plain; charset=\"utf-8\"\r\n");
  EXPECT_EQ(names[2], "");  // reset at each boundary
}

TEST(Mime, MissingClosingBoundaryEndsCleanly) {
  Walk w = walk_file(
      "Content-Type: multipart/mixed; boundary=b1\r\n\r\n"
      "--b1\r\nContent-Transfer-Encoding: base64\r\n\r\naGVsbG8=\r\n"
      "--b1\r\n\r\nlast part without an end\r\n");
  auto b = w.bodies();
  EXPECT_EQ(b["1.1"], "hello");
  // The second boundary has ended the base64 of the first part, so this text comes through
  // undecoded.
  EXPECT_EQ(b["1.2"], "last part without an end\r\n");
  EXPECT_EQ(w.steps.back().kind, MIME_BODY);
  // Nothing closed the multipart, so the walk ends one level below the message rather than at
  // depth 1.
  EXPECT_EQ(w.depth, 2);
}

TEST(Mime, BoundaryMatchingRules) {
  static std::string registered;
  Walk w = walk_file(
      "Content-Type: multipart/mixed; boundary = \"q x\"\r\n\r\n"
      "--q trailing text\r\n\r\n"
      "-q\r\n"
      "--other\r\n"
      "--q--\r\n",
      1000, [](const mime_state *s, const Step &st) {
        if (st.kind == MIME_CONTENT_TYPE) registered = s->boundaries->text;
      });
  EXPECT_EQ(registered, "q");  // a quoted value still ends at a blank
  // A line that goes on after the boundary text still counts as that boundary. A single dash or an
  // unknown name after two dashes is body, and the closing form takes the part number back to 1.
  ASSERT_EQ(w.kinds(), (std::vector<int>{MIME_CONTENT_TYPE, MIME_HEADERS_END, MIME_BOUNDARY, MIME_HEADERS_END,
                                         MIME_BODY, MIME_BODY, MIME_BOUNDARY}));
  EXPECT_EQ(w.steps[2].part, "1.1");
  EXPECT_EQ(w.steps[6].part, "1");
}

TEST(Mime, ContentTypeNeedsTheBlank) {
  Walk w = walk_file("Content-type:text/plain\r\n\r\nx\r\n");
  // With no blank after the colon the line is an ordinary header, so neither the content type nor
  // mime_seen is set.
  EXPECT_EQ(w.kinds(), (std::vector<int>{MIME_HEADER, MIME_HEADERS_END, MIME_BODY}));
  EXPECT_EQ(w.content_type, "");
  EXPECT_EQ(w.mime_seen, 0);
  Walk w2 = walk_file("CONTENT-TYPE: Text/Plain\r\n\r\n");
  EXPECT_EQ(w2.steps[0].kind, MIME_CONTENT_TYPE);
  // The header name matches in any case, while the value keeps its own case and its line end.
  EXPECT_EQ(w2.content_type, "Text/Plain\r\n");
}

TEST(Mime, FourContinuationsFoldTheFifthStandsAlone) {
  static std::string type;
  Walk w = walk_file(
      "Content-Type: text/plain;\r\n a=1;\r\n b=2;\r\n\tc=3;\r\n d=4;\r\n e=5\r\nSubject: s\r\n\r\n", 1000,
      [](const mime_state *s, const Step &st) {
        if (st.kind == MIME_CONTENT_TYPE) type = s->content_type;
      });
  ASSERT_EQ(w.kinds(), (std::vector<int>{MIME_CONTENT_TYPE, MIME_HEADER, MIME_HEADER, MIME_HEADERS_END}));
  // The value is joined as it was written, with the inner line ends and leading blanks kept. The
  // limit of four stops it after d=4.
  EXPECT_EQ(type, "text/plain;\r\n a=1;\r\n b=2;\r\n\tc=3;\r\n d=4;\r\n");
  EXPECT_EQ(w.steps[1].line, " e=5\r\n");
  EXPECT_EQ(w.steps[2].line, "Subject: s\r\n");
}

TEST(Mime, InputEndingInsideTheLookAheadEndsTheWalk) {
  Walk w = walk_file("Content-Type: text/plain;\r\n charset=x\r\n");
  // The input runs out while the reader looks for another continuation. The finished header is
  // still given, and the end follows without a MIME_HEADERS_END.
  EXPECT_EQ(w.kinds(), (std::vector<int>{MIME_CONTENT_TYPE}));
  EXPECT_EQ(w.content_type, "text/plain;\r\n charset=x\r\n");
}

TEST(Mime, FileNames) {
  struct Case {
    const char *header;
    const char *name;
  } cases[] = {
      {"Content-Disposition: attachment; filename=\"a b.jpg\"\r\n", "a b.jpg"},
      {"Content-Disposition: attachment; filename=plain.txt; size=3\r\n", "plain.txt"},
      {"Content-Disposition: inline; FILENAME=up.gif\r\n", "up.gif"},
      {"Content-Type: image/png; name=\"pic.png\"\r\n", "pic.png"},
      {"Content-Disposition: inline\r\n", ""},
  };
  // Quotes let a name contain blanks, a bare value stops at the semicolon, and the parameter name
  // matches in any case. A name on the content type serves when there is no disposition.
  static std::string seen;
  for (const Case &c : cases) {
    // Without clearing, a walk that never reached the end of its headers would be compared against
    // the previous case's name.
    seen.clear();
    walk_file(std::string(c.header) + "\r\n", 1000, [](const mime_state *s, const Step &st) {
      if (st.kind == MIME_HEADERS_END) seen.assign(s->file_name, strlen(s->file_name));
    });
    EXPECT_EQ(seen, c.name) << c.header;
  }
  // An unclosed quote keeps up to 200 characters.
  static std::string name;
  // The 300 letters have no closing quote, so the limit cuts the name before the line end is
  // reached.
  walk_file("Content-Disposition: a; filename=\"" + std::string(300, 'n') + "\r\n\r\n", 1000,
            [](const mime_state *s, const Step &st) {
              if (st.kind == MIME_HEADERS_END) name = s->file_name;
            });
  EXPECT_EQ(name, std::string(200, 'n'));
}

TEST(Mime, EncodingSelection) {
  struct Case {
    const char *value;
    const char *body;
    const char *data;
  } cases[] = {
      {"quoted-printable", "a=41\r\n", "aA\r\n"},
      {"Base64", "QUJD\r\n", "ABC"},
      {"7bit", "QUJD\r\n", "QUJD\r\n"},
      {"x-unknown", "a=41\r\n", "a=41\r\n"},
      {"8bit", "a=41\r\n", "a=41\r\n"},
  };
  // Only the two decoding names change the body, and they match in any case: =41 becomes A, and
  // QUJD becomes ABC. Every other value in the table, the unknown one included, passes the line
  // through.
  for (const Case &c : cases) {
    Walk w = walk_file(std::string("Content-Transfer-Encoding: ") + c.value + "\r\n\r\n" + c.body);
    ASSERT_EQ(w.steps.size(), 3u) << c.value;
    EXPECT_EQ(w.steps[2].data, c.data) << c.value;
    // This header alone marks the message as MIME, even for values that decode nothing.
    EXPECT_EQ(w.mime_seen, 1);
  }
}

// Quoted-printable lines that end in the middle of an escape or a two-byte character: nothing
// beyond the line may be read (the sanitizers watch the reads).
TEST(Mime, QuotedPrintableStopsAtTheEndOfTheLine) {
  // A lone equals sign or half an escape at the end is dropped, and the first byte of a cut
  // character is kept. An escape with invalid digits yields a zero byte, which is why that
  // expected string is given with its length. Hex digits work in both cases.
  struct Case {
    std::string body;
    std::string data;
  } cases[] = {
      {"abc=", "abc"},
      {"abc=4", "abc"},
      {"x=41=4", "xA"},
      {"end\xC3", "end\xC3"},
      {"=\r\n", ""},
      {"=zz\r\n", std::string("\0\r\n", 3)},
      {"=3d=3D\r\n", "==\r\n"},
  };
  for (const Case &c : cases) {
    Walk w = walk_file("Content-Transfer-Encoding: quoted-printable\r\n\r\n" + c.body);
    ASSERT_EQ(w.steps.size(), 3u);
    EXPECT_EQ(w.steps[2].data, c.data) << c.body;
  }
}

TEST(Mime, SmallOutputsAreBounded) {
  // With a size of 10 an out holds nine characters and the terminator. The rest of a longer line
  // is dropped rather than given in another step, which is why there are only three steps.
  Walk w = walk_file("Subject: a fairly long header line\r\n\r\n" + std::string(40, 'z') + "\r\n", 10);
  ASSERT_EQ(w.steps.size(), 3u);
  EXPECT_EQ(w.steps[0].line, "Subject: ");
  EXPECT_EQ(w.steps[2].data, std::string(9, 'z'));
  // Base64 that decodes to more than the out can hold.
  Walk b = walk_file("Content-Transfer-Encoding: base64\r\n\r\nQUJDREVGR0hJSktMTU5PUA==\r\n", 8);
  ASSERT_EQ(b.steps.size(), 3u);
  // The line decodes to sixteen bytes, A to P. An out of 8 takes the first seven.
  EXPECT_EQ(b.steps[2].data, "ABCDEFG");
}

TEST(Mime, LongPhysicalLinesComeInPieces) {
  std::string body(2500, 'q');
  Walk w = walk_file("S: x\r\n\r\n" + body + "\r\n");
  std::vector<size_t> sizes;
  std::string joined;
  for (const Step &s : w.steps)
    if (s.kind == MIME_BODY) {
      sizes.push_back(s.line.size());
      joined += s.data;
    }
  // The 2500 letters and the line end make 2502 bytes, read as 997 + 997 + 508. Each piece is a
  // body step of its own.
  EXPECT_EQ(sizes, (std::vector<size_t>{997, 997, 508}));
  // Joining the pieces gives back the whole line, so nothing is lost or doubled where it was
  // split.
  EXPECT_EQ(joined, body + "\r\n");
}

TEST(Mime, NestedNumbersAndRepeatedBoundaries) {
  Walk w = walk_file(
      "Content-Type: multipart/mixed; boundary=A\r\n\r\n"
      "--A\r\n\r\n"
      "--A\r\nContent-Type: multipart/related; boundary=B\r\n\r\n"
      "--B\r\n\r\n"
      "--B\r\n\r\n"
      "--B--\r\n"
      "--A\r\n\r\n"
      "--A--\r\n");
  std::vector<std::string> parts;
  for (const Step &s : w.steps)
    if (s.kind == MIME_BOUNDARY) parts.push_back(s.part);
  // A repeated boundary raises the last number, the first boundary of a nested multipart adds a
  // level, and a closing one removes it. After --B-- the number is back at 1.2, so the next --A
  // continues with 1.3.
  EXPECT_EQ(parts, (std::vector<std::string>{"1.1", "1.2", "1.2.1", "1.2.2", "1.2", "1.3", "1"}));
}

TEST(Mime, Charset) {
  struct Case {
    const char *value;
    int rc;
    const char *out;
  } cases[] = {
      {"text/plain; charset=\"ISO-8859-1\"; format=flowed", 1, "ISO-8859-1"},
      {"text/plain; CHARSET=utf-8; x=y", 1, "utf-8"},
      {"text/plain; charset=koi8-r\r\n", 1, "koi8-r"},
      {"text/plain", 0, ""},
  };
  for (const Case &c : cases) {
    // The preset text proves that a value without a charset empties the out as well as returning
    // 0.
    char out[100] = "junk";
    EXPECT_EQ(mime_charset(c.value, out, sizeof out), c.rc) << c.value;
    EXPECT_STREQ(out, c.out);
  }
  char small[4];
  // A result cut to fit still returns 1: four bytes hold abc and the terminator.
  EXPECT_EQ(mime_charset("charset=abcdef", small, sizeof small), 1);
  EXPECT_STREQ(small, "abc");
}

using Got = std::vector<std::pair<int, std::string>>;

// Options are set through setup after the state is made and before the first mime_next, so they
// apply from the first line on. No file is passed, because the lines come from the block.
Got walk_memory(const std::string &msg, void (*setup)(mime_state *)) {
  mime_state *s = nullptr;
  mime_new(&s);
  mime_set_memory(s, msg.data(), (long long)msg.size());
  setup(s);
  char line[1000], data[1000];
  int len = 0;
  Got got;
  int kind;
  while ((kind = mime_next(s, nullptr, line, data, &len, sizeof line)) != MIME_END) got.push_back({kind, line});
  mime_free(&s);
  return got;
}

TEST(Mime, BlankSpaceAndAnyDashOptions) {
  const std::string msg = "Subject: a\r\n \r\nbody\r\n--x\r\nlast without end";
  Got plain = walk_memory(msg, [](mime_state *) {});
  // By default a line holding just a blank does not end the headers, so everything after it is
  // read as headers too. The last line is given although it has no line end.
  EXPECT_EQ(plain, (Got{{MIME_HEADER, "Subject: a\r\n"},
                        {MIME_HEADER, " \r\n"},
                        {MIME_HEADER, "body\r\n"},
                        {MIME_HEADER, "--x\r\n"},
                        {MIME_HEADER, "last without end"}}));
  Got opt = walk_memory(msg, [](mime_state *s) {
    s->blank_space = 1;
    s->any_dash = 1;
  });
  // With blank_space such a line ends the headers. With any_dash a line starting with two dashes
  // is a boundary though none was declared, and it turns header mode on again, so the last line is
  // a header.
  EXPECT_EQ(opt, (Got{{MIME_HEADER, "Subject: a\r\n"},
                      {MIME_HEADERS_END, " \r\n"},
                      {MIME_BODY, "body\r\n"},
                      {MIME_BOUNDARY, "--x\r\n"},
                      {MIME_HEADER, "last without end"}}));
}

TEST(Mime, FoldAllAndKeptContinuations) {
  Got got = walk_memory("Subject: a\r\n b\r\nX: y\r\n\r\nbody\r\n", [](mime_state *s) {
    s->fold_all = 1;
    s->keep_continuations = 1;
  });
  // fold_all extends folding to headers other than the content type, and the line then holds the
  // joined text. keep_continuations gives the continuation once more as a step of its own.
  EXPECT_EQ(got, (Got{{MIME_HEADER, "Subject: a\r\n b\r\n"},
                      {MIME_HEADER, " b\r\n"},
                      {MIME_HEADER, "X: y\r\n"},
                      {MIME_HEADERS_END, "\r\n"},
                      {MIME_BODY, "body\r\n"}}));
}

TEST(Mime, TopLevelOnlyIgnoresNestedBoundaries) {
  const std::string msg =
      "Content-Type: multipart/mixed; boundary=A\r\n\r\n--A\r\n"
      "Content-Type: multipart/alternative; boundary=B\r\n\r\n--B\r\n--A--\r\n";
  Got all = walk_memory(msg, [](mime_state *) {});
  Got top = walk_memory(msg, [](mime_state *s) { s->top_only = 1; });
  // Both walks have the same seven steps up to the kind of step 5, the line --B. The nested
  // boundary is body text when top_only is set, while --A-- still closes the outer level.
  ASSERT_EQ(all.size(), 7u);
  ASSERT_EQ(top.size(), 7u);
  EXPECT_EQ(all[5].first, MIME_BOUNDARY);
  EXPECT_EQ(top[5].first, MIME_BODY);
  EXPECT_EQ(top[6].first, MIME_BOUNDARY);
}

TEST(Mime, MemoryInputCutsLongLines) {
  std::string msg = "S: " + std::string(1200, 'h') + "\nT: t\n";
  mime_state *s = nullptr;
  mime_new(&s);
  mime_set_memory(s, msg.data(), (long long)msg.size());
  char line[1000], data[1000];
  int len = 0;
  EXPECT_EQ(mime_next(s, nullptr, line, data, &len, sizeof line), MIME_HEADER);
  // The line has 1203 characters before its end and is cut to 998. Unlike file input, which gives
  // a long line in pieces, the remainder is skipped and the next call returns the following line.
  EXPECT_EQ(strlen(line), 998u);
  EXPECT_EQ(mime_next(s, nullptr, line, data, &len, sizeof line), MIME_HEADER);
  EXPECT_STREQ(line, "T: t\n");
  EXPECT_EQ(mime_next(s, nullptr, line, data, &len, sizeof line), MIME_END);
  mime_free(&s);
}

// The reader gets no argument for its own state, so its position in the lines is kept in a global.
int g_reader_calls = 0;
// A reader returns 1 with a terminated line in buf, or 0 when there is no more input. This one
// ignores the file, so the walk can pass a null one.
int fixed_reader(char *buf, int size, FILE *) {
  static const char *lines[] = {"X-A: 1\n", "\n", "body\n"};
  if (g_reader_calls >= 3) return 0;
  snprintf(buf, (size_t)size, "%s", lines[g_reader_calls++]);
  return 1;
}

TEST(Mime, CustomReader) {
  mime_state *s = nullptr;
  mime_new(&s);
  // A null state is refused with 0 instead of being used.
  EXPECT_EQ(mime_set_reader(nullptr, fixed_reader), 0);
  EXPECT_EQ(mime_set_reader(s, fixed_reader), 1);
  char line[100], data[100];
  int len = 0;
  std::vector<int> kinds;
  int k;
  while ((k = mime_next(s, nullptr, line, data, &len, sizeof line)) != MIME_END) kinds.push_back(k);
  EXPECT_EQ(kinds, (std::vector<int>{MIME_HEADER, MIME_HEADERS_END, MIME_BODY}));
  mime_free(&s);
}

// Runs in the child process of the death test. The file and the state are not released because
// mime_next is expected to end the process.
void step_with_lost_cursor(const std::string &path) {
  FILE *f = DFOPEN(path.c_str(), "rb");
  mime_state *s = nullptr;
  mime_new(&s);
  static const char block[] = "x\n";
  mime_set_memory(s, block, 2);
  // The block stays set while its cursor is gone, a state that normal reading does not produce.
  s->mem_at = nullptr;
  char line[100];
  char data[100];
  int len = 0;
  mime_next(s, f, line, data, &len, sizeof line);
}

TEST(MimeDeathTest, NullMemoryCursorDumpsTheInputAndStops) {
  // In this style the child runs the test binary anew instead of going on from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zn_test::DeathDir dir;
  ASSERT_TRUE(zn_test::write_file(dir.file("in.txt"), "Subject: a\r\n\r\nbody\r\n"));
  EXPECT_DEATH(step_with_lost_cursor(dir.file("in.txt")), "");
  // The dump holds the file handed to mime_next, not the two bytes of the memory block.
  EXPECT_EQ(zn_test::read_file(dir.file("mime.crashing")), "Subject: a\r\n\r\nbody\r\n");
}

TEST(Mime, DumpCrashCopiesFromTheStart) {
  zn_test::TempDir dir;
  ASSERT_TRUE(zn_test::write_file("in.txt", "one\ntwo\n"));
  FILE *f = DFOPEN("in.txt", "rb");
  char buf[10];
  // Reading one line moves the file position past "one", so the full copy below shows that the
  // dump goes back to the start.
  ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
  EXPECT_EQ(mime_dump_crash(f), 0);
  DFCLOSE(f);
  EXPECT_EQ(zn_test::read_file("mime.crashing"), "one\ntwo\n");
}

// ---- writing parts to files ----

std::string part_name_for(const std::string &file_name, const char *part = "1.2") {
  // The fields are filled directly instead of through a walk, so names that no header line could
  // deliver, such as one with a line feed inside, can be tried too.
  mime_state *s = nullptr;
  mime_new(&s);
  snprintf(s->file_name, sizeof s->file_name, "%s", file_name.c_str());
  snprintf(s->part, sizeof s->part, "%s", part);
  char out[300];
  mime_part_name(s, out, sizeof out);
  mime_free(&s);
  return out;
}

TEST(MimePart, HostileNamesBecomeBaseNamesOrGeneratedNames) {
  // Everything up to the last slash or backslash is cut first. If the rest is empty or a single
  // dot, or contains two dots in a row, a colon or a control character, the name is built from the
  // part number with its dots turned into underscores.
  struct Case {
    std::string name;
    std::string out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"..\\..\\windows\\evil.exe", "evil.exe"},
      {"/abs/path/file.txt", "file.txt"},
      {"dir/", "part1_2"},
      {"..", "part1_2"},
      {"a..b", "part1_2"},
      {".", "part1_2"},
      {"C:evil.bat", "part1_2"},
      {"new\nline", "part1_2"},
      {"tab\there", "part1_2"},
      {"del\x7f", "part1_2"},
      {"", "part1_2"},
      {"\"quoted\r\n", "part1_2"},
  };
  for (const Case &c : cases) EXPECT_EQ(part_name_for(c.name), c.out) << c.name;
  // With no part number either, the generated name falls back to part0.
  EXPECT_EQ(part_name_for("", ""), "part0");
}

TEST(MimePart, WalkedHostileNameIsNeverUsedAsAPath) {
  static std::string name;
  static int from_article = -1;
  walk_file(
      "Content-Type: multipart/mixed; boundary=Z\r\n\r\n--Z\r\n"
      "Content-Disposition: attachment; filename=\"../../../../tmp/owned\"\r\n\r\nx\r\n"
      "--Z\r\nContent-Disposition: attachment; filename=\"c:autoexec.bat\"\r\n\r\ny\r\n--Z--\r\n",
      1000, [](const mime_state *s, const Step &st) {
        // The message's own header block has no file name and is skipped, so just the two
        // attachments add to the result.
        if (st.kind != MIME_HEADERS_END || !s->file_name[0]) return;
        char out[300];
        from_article = mime_part_name(s, out, sizeof out);
        name += std::string(out) + "|";
      });
  EXPECT_EQ(name, "owned|part1_2|");
  // The variable keeps the result of the last part, whose name held a colon. 0 is what
  // mime_part_name returns when it had to generate a name.
  EXPECT_EQ(from_article, 0);
}

TEST(MimePart, CreateIsExclusiveAndStaysInTheFolder) {
  zn_test::TempDir dir;
  ASSERT_EQ(mkdir("out", 0700), 0);
  ASSERT_TRUE(zn_test::write_file("outside.txt", "keep me"));
  // The link's target is resolved from inside out, so it points at outside.txt next to that
  // folder.
  ASSERT_EQ(symlink("../outside.txt", "out/trap.txt"), 0);
  // The count of open files is compared again after three creates and closes, which shows that
  // each close gave its file back.
  int before = dfopen_open_count();

  char path[1000];
  FILE *f = mime_part_create("out", "a.txt", path, sizeof path);
  ASSERT_NE(f, nullptr);
  // path receives the name really used, which may differ from the one asked for, as the next two
  // creates show.
  EXPECT_STREQ(path, "out/a.txt");
  fputs("first", f);
  // Closing returns 0 on success and clears the caller's pointer, so it cannot be used again by
  // mistake.
  EXPECT_EQ(mime_part_close(&f), 0);
  EXPECT_EQ(f, nullptr);

  f = mime_part_create("out", "a.txt", path, sizeof path);  // taken: numbered
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(path, "out/1-a.txt");
  fputs("second", f);
  mime_part_close(&f);

  f = mime_part_create("out", "trap.txt", path, sizeof path);  // a planted link is not followed
  ASSERT_NE(f, nullptr);
  // An existing link counts as a taken name, just like an existing file, so the number goes in
  // front and the file behind the link keeps its text.
  EXPECT_STREQ(path, "out/1-trap.txt");
  fputs("third", f);
  mime_part_close(&f);

  EXPECT_EQ(zn_test::read_file("out/a.txt"), "first");
  EXPECT_EQ(zn_test::read_file("out/1-a.txt"), "second");
  EXPECT_EQ(zn_test::read_file("outside.txt"), "keep me");
  struct stat st;
  ASSERT_EQ(stat("out/a.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dfopen_open_count(), before);

  // mime_part_create refuses such names instead of shortening them, so a raw name has to go
  // through mime_part_name first.
  for (const char *bad : {"../x", "sub/x", "..", "a:b", "", "x\ny"}) {
    // Clearing errno keeps a value left by the previous case from passing the check below.
    errno = 0;
    EXPECT_EQ(mime_part_create("out", bad, path, sizeof path), nullptr) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
  }
  EXPECT_FALSE(zn_test::file_exists("x"));
  // A missing folder is an error and is not created.
  EXPECT_EQ(mime_part_create("missing-folder", "a.txt", path, sizeof path), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
