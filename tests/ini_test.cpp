// The INI dialect: good input as section/key dumps, bad input with the reader's message.
#include <gtest/gtest.h>

#include "ini.h"

namespace {

// "[name]" per section followed by "key=value" per key, in file order.
std::vector<std::string> Dump(const ini::File& f) {
  std::vector<std::string> out;
  for (const ini::Section& s : f.Sections()) {
    out.push_back("[" + s.name + "]");
    for (const ini::Key& k : s.keys) out.push_back(k.name + "=" + k.value);
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(IniLoad, GoodInput) {
  struct Case {
    std::string text;
    Lines want;
  } cases[] = {
      // byte-order marks, blank and comment lines, CR LF
      {"\xEF\xBB\xBF"
       "a=1",
       {"[]", "a=1"}},
      {"\xFE\xFF"
       "a=1",
       {"[]", "a=1"}},
      {"\xFF\xFE"
       "a=1",
       {"[]", "a=1"}},
      {"# c\n  ; c\n\n \t \r\na=1\r\nb = 2 \r\n", {"[]", "a=1", "b=2"}},
      // keys: trimmed, folded, delimited by the first "=" or ":"
      {"  JZS = 3 \nJzs=4", {"[]", "jzs=4"}},
      {"a:b=c\nd=e:f", {"[]", "a=b=c", "d=e:f"}},
      // sections: folding, continuation, header comment, name between "[" and the last "]"
      {"[XZGS]\nA=1\n[s]\n[xzgs]\nb=2", {"[]", "[xzgs]", "a=1", "b=2", "[s]"}},
      {"[xzgs];数据修正公式\ndl10=*10", {"[]", "[xzgs]", "dl10=*10"}},
      {"[ a]b ] # x\nk=v", {"[]", "[ a]b ]", "k=v"}},
      // [default] in any case but capitals is the unnamed section; [DEFAULT] is separate
      {"a=1\n[s]\nb=2\n[Default]\nc=3\n[DEFAULT]\nd=4\n[default]\ne=5",
       {"[]", "a=1", "c=3", "e=5", "[s]", "b=2", "[DEFAULT]", "d=4"}},
      // quoted keys
      {"\"A=B\" = 1\n`X:Y`: 2\n\"\"\"Q\"R\"\"\" = 3\n\" k \"=4",
       {"[]", "a=b=1", "x:y=2", "q\"r=3", "k=4"}},
      // "-" keys numbered per file and per section header
      {"-=a\n-=b\n[s]\n-=c\n[s]\n-=d", {"[]", "#1=a", "#2=b", "[s]", "#1=d"}},
      // a repeated key keeps its first place
      {"a=1\nb=2\na=3", {"[]", "a=3", "b=2"}},
      // value rules
      {"a=\nb=   \nc = x # not ; a comment", {"[]", "a=", "b=", "c=x # not ; a comment"}},
      {"a='abc'\nb=\"abc\"\nc='a'b'\nd='\ne=''\nf=\"\"\"",
       {"[]", "a=abc", "b=abc", "c='a'b'", "d='", "e=", "f=\"\"\""}},
      {"a=`x`y` # c\nb=\"\"\"q ; x\"\"\" tail\nc=` sp `", {"[]", "a=x`y", "b=q ; x", "c= sp "}},
      {"a=`line1\n  line2 \r\nend` tail\nb=2", {"[]", "a=line1\n  line2 \r\nend", "b=2"}},
      {"a=\"\"\"one\ntwo\"\"\"\nb=2", {"[]", "a=one\ntwo", "b=2"}},
      {"a=one \\\n  two\\\n three \nb=2", {"[]", "a=one twothree", "b=2"}},
      {"a=x\\\n\nb=2", {"[]", "a=x", "b=2"}},
      {"a=x\\", {"[]", "a=x"}},
      {"a='x\\\ny'", {"[]", "a=xy"}},
      {"res70=2d:a#b;c,1b:b0=x", {"[]", "res70=2d:a#b;c,1b:b0=x"}},
      // the template's second res70 line: the key ends at ":"
      {"res70=A\nres70:2=B", {"[]", "res70=2=B"}},
  };
  for (const auto& c : cases) {
    ini::File f;
    MaybeError err = f.Load(c.text);
    EXPECT_FALSE(err) << c.text << ": " << (err ? err->text : "");
    EXPECT_EQ(Dump(f), c.want) << c.text;
  }
}

// Operators type full-width (U+3000) and no-break (U+00A0) spaces with Chinese input
// methods: they are white space wherever blanks are, and nowhere else.
TEST(IniLoad, UnicodeWhiteSpaceAndCaseFolding) {
  const std::string W = "\xE3\x80\x80";  // U+3000
  const std::string N = "\xC2\xA0";      // U+00A0
  struct Case {
    std::string text;
    Lines want;
  } cases[] = {
      // around a value, a key, a line and a quoted key
      {"jzs=2" + W + "\n", {"[]", "jzs=2"}},
      {"jzs=" + N + W + "2" + N + "\r\n", {"[]", "jzs=2"}},
      {W + N + "JZS" + W + "=2\n", {"[]", "jzs=2"}},
      {"\"" + W + "k" + N + "\"=1", {"[]", "k=1"}},
      {W + "# comment\n" + N + "; comment\n" + W + "\na=1", {"[]", "a=1"}},
      // continued lines are trimmed, and the backslash is found before trailing spaces
      {"a=one\\" + W + "\n" + W + "two" + N + "\nb=2", {"[]", "a=onetwo", "b=2"}},
      // a section name is not trimmed, Unicode or not, though the line's start is
      {W + "[" + W + "s" + N + "]" + W + "\nk=v", {"[]", "[" + W + "s" + N + "]", "k=v"}},
      // inner spaces and quoted values stay as written
      {"a=x" + W + "y\nb=`" + W + "q" + W + "`", {"[]", "a=x" + W + "y", "b=" + W + "q" + W}},
      // bytes that are not UTF-8 are never white space: a lone A0 byte stays
      {"a=x\xA0\nb=\xE3\x80", {"[]", "a=x\xA0", "b=\xE3\x80"}},
      // keys and section names fold by the Unicode simple mapping; DEFAULT only in capitals
      {"ÄB=1\nΣΑ=2\nЖ=3\nＫＥＹ=4\nԱ=5", {"[]", "äb=1", "σα=2", "ж=3", "ｋｅｙ=4", "ա=5"}},
      {"[ÄÖ]\nk=1\n[äö]\nj=2\n[DEFAULT]\nd=1", {"[]", "[äö]", "k=1", "j=2", "[DEFAULT]", "d=1"}},
  };
  for (const auto& c : cases) {
    ini::File f;
    MaybeError err = f.Load(c.text);
    EXPECT_FALSE(err) << c.text << ": " << (err ? err->text : "");
    EXPECT_EQ(Dump(f), c.want) << c.text;
  }
  // A reference name folds like a key.
  ini::File f;
  ASSERT_FALSE(f.Load("äb=/opt\nd=%(ÄB)s/x\n"));
  EXPECT_EQ(f.Get("", "d"), "/opt/x");
}

TEST(IniLoad, BadInput) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"a=1\n[abc \r\n", "unclosed section: [abc"},
      {"[]", "error creating new section: empty section name"},
      {"a=1\nabc\n", "key-value delimiter not found: abc"},
      {"`k` 1", "key-value delimiter not found: `k` 1"},
      {"=x", "error creating new key: empty key name"},
      {"  :x", "error creating new key: empty key name"},
      {"\"  \"=x", "error creating new key: empty key name"},
      {"\"abc = 1", "missing closing key quote: \"abc = 1"},
      {"a=`abc\nd", "missing closing key quote from '`abc' to '`'"},
      {"a = \"\"\"x\ny\n", "missing closing key quote from '\"\"\"x' to '\"\"\"'"},
  };
  for (const auto& c : cases) {
    ini::File f;
    MaybeError err = f.Load(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err->text, c.message) << c.text;
  }
}

TEST(IniLoad, OverlayReplacesInPlaceAndAppendsNewKeysAndSections) {
  ini::File f;
  ASSERT_FALSE(f.Load("a=1\nb=2\n-=m1\n[s]\nx=1\n"));
  ASSERT_FALSE(f.Load("c=3\na=9\n-=o1\n-=o2\n[t]\ny=2\n[S]\nz=3\nx=8\n"));
  EXPECT_EQ(Dump(f), (Lines{"[]", "a=9", "b=2", "#1=o1", "c=3", "#2=o2", "[s]", "x=8", "z=3", "[t]",
                            "y=2"}));
}

TEST(IniGet, References) {
  ini::File f;
  ASSERT_FALSE(
      f.Load("base=/opt\n"
             "dir=%(base)s/x\n"
             "upper=%(BASE)s\n"
             "unknown=%(nope)s/y\n"
             "chain=%(dir)s/z\n"
             "notref=%()s %(base)x %(base\n"
             "cycle1=%(cycle2)s\n"
             "cycle2=%(cycle1)s\n"
             "[s]\n"
             "base=/srv\n"
             "dir=%(base)s/x\n"
             "fromtop=%(chain)s\n"
             "own=%(own)s!\n"
             "top=%(upper)s\n"
             "[t]\n"
             "dir=%(dir)s/t\n"));
  struct Case {
    std::string section, key, want;
  } cases[] = {
      {"", "dir", "/opt/x"},
      {"", "upper", "/opt"},
      {"", "unknown", "%(nope)s/y"},
      {"", "chain", "/opt/x/z"},
      {"", "notref", "%()s %(base)x %(base"},
      {"s", "dir", "/srv/x"},        // the same section first
      {"s", "fromtop", "/srv/x/z"},  // later rounds still resolve in the reading section
      {"s", "own", "%(own)s!"},      // itself: looked up in the unnamed section, absent there
      {"s", "top", "/srv"},          // %(upper)s from the top, then %(BASE)s read in s
      {"t", "dir", "/opt/x/t"},      // itself: the unnamed section's dir
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.Get(c.section, c.key), c.want) << c.section << "/" << c.key;
  }
  EXPECT_EQ(f.Get("s", "missing"), std::nullopt);
  EXPECT_EQ(f.Get("nosection", "dir"), std::nullopt);
  // A cycle stops after 99 rounds with a reference still in the text.
  EXPECT_EQ(f.Get("", "cycle1"), "%(cycle1)s");
}

TEST(IniGet, SelfDoublingReferenceStopsGrowing) {
  ini::File f;
  ASSERT_FALSE(f.Load("g=x%(g)s%(g)s\n"));
  std::optional<std::string> v = f.Get("", "g");
  ASSERT_TRUE(v);
  EXPECT_LE(v->size(), 2u * 64 * 1024);
  EXPECT_TRUE(v->starts_with("xx"));
}

}  // namespace
