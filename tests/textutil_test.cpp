#include "frame/textutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Textutil, TrimmingTable) {
  struct Case {
    std::string text, blanks, left, right, both;
  };
  const Case cases[] = {
      {"  ab c  ", " ", "ab c  ", "  ab c", "ab c"},
      {"abc", " ", "abc", "abc", "abc"},
      {"", " ", "", "", ""},
      {"    ", " ", "", "", ""},
      {" x", " ", "x", " x", "x"},
      {"x ", " ", "x ", "x", "x"},
      // Only the listed characters count: tabs stay by default ...
      {"\t a \t", " ", "\t a \t", "\t a \t", "\t a \t"},
      // ... and go when listed.
      {"\t a b\r\n", " \t\r\n", "a b\r\n", "\t a b", "a b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(textutil::ltrim(c.text, c.blanks), c.left) << '[' << c.text << ']';
    EXPECT_EQ(textutil::rtrim(c.text, c.blanks), c.right) << '[' << c.text << ']';
    EXPECT_EQ(textutil::trim(c.text, c.blanks), c.both) << '[' << c.text << ']';
  }
  // The result views the argument's own characters.
  const std::string s = "  key ";
  EXPECT_EQ(textutil::trim(s).data(), s.data() + 2);
}

// Fields of data lines: blanks, tabs, commas and carriage returns separate
// them, any run of them counts as one separator, and the fields view the
// line's own characters.
TEST(Textutil, FieldsOfDataLines) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"1 2 3", {"1", "2", "3"}},
      {"  1,2\t\t3\r", {"1", "2", "3"}},
      {"a , ,b", {"a", "b"}},
      {"x#y;z", {"x#y;z"}},
      {"", {}},
      {" \t,\r ", {}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string_view> f = textutil::fields(c.line);
    EXPECT_EQ(std::vector<std::string>(f.begin(), f.end()), c.want) << '[' << c.line << ']';
    for (std::string_view v : f) EXPECT_TRUE(v.data() >= c.line.data() && v.data() < c.line.data() + c.line.size());
  }
}

// Quoted texts worked by hand: the text, where the opening quote stands,
// what is taken, where reading ends and whether a closing quote was found.
TEST(Textutil, TakeQuoted) {
  struct Case {
    std::string text;
    std::size_t from;
    std::string taken;
    std::size_t end;
    bool closed;
  };
  const Case cases[] = {
      {"'ab c' rest", 0, "ab c", 6, true},
      {"x \"a,b/c\"", 2, "a,b/c", 9, true},
      {"'it''s'", 0, "it's", 7, true},
      {"\"say \"\"hi\"\"\"", 0, "say \"hi\"", 12, true},
      {"'a\"b'", 0, "a\"b", 5, true},  // the other quote is a plain character
      {"''", 0, "", 2, true},
      {"''''", 0, "'", 4, true},
      {"'open", 0, "open", 5, false},
      {"'", 0, "", 1, false},
      {"'ends doubled''", 0, "ends doubled'", 15, false},
  };
  for (const Case& c : cases) {
    std::string out = "pre:";  // the taken text is appended
    std::size_t p = c.from;
    EXPECT_EQ(textutil::take_quoted(c.text, p, out), c.closed) << c.text;
    EXPECT_EQ(out, "pre:" + c.taken) << c.text;
    EXPECT_EQ(p, c.end) << c.text;
  }
}
