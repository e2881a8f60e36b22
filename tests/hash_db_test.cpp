/*
 * Exercises a hash table whose rows are runs of 32-bit words, and the row sorter and tokenizer
 * that go with it. Most table tests declare the fields, choose the index, call zero to make the
 * rows, then store a key and fill the other fields of the row it selected. That row number,
 * current, is what stores, reads, searches and the cursor share, while status decides which calls
 * are allowed. Stops and printed text are captured and compared in full. Expected row numbers are
 * worked out from the hash, so changing a multiplier, the probe step or the growth rule changes
 * them too.
 */
#include "records/hash_db.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <random>

#include "capture.h"
#include "records/searchsubs.h"
#include "frame/units.h"

using testsupport::run_capture;
namespace hd = hash_db;

namespace {

// A table with an integer key "id" and an integer "n", of the given rows.
hd::db_hash int_table(int rows) {
  // The order of these calls matters: a field cannot be added after zero, and zero refuses a table
  // that has no fields or no index. On return the table is in status 2, ready for keys, with id in
  // word 1 and n in word 2 of each row.
  hd::db_hash t;
  hd::init(t);
  hd::add_field(t, "id", "int");
  hd::add_field(t, "n", "integer");
  hd::set_index(t, "id");
  hd::zero(t, rows);
  return t;
}

// The pedigree table of the inbreeding program.
hd::db_hash pedigree_table(int rows) {
  // Twenty characters fill five words of four, so the three names take 15 words and the five
  // integers one each, 20 words a row. The layout and file tests count on exactly this width.
  hd::db_hash t;
  hd::init(t);
  hd::add_field(t, "animID", "char", 20);
  hd::add_field(t, "sireID", "char", 20);
  hd::add_field(t, "damID", "char", 20);
  for (const char* f : {"ren", "stat", "yob", "upg", "mate"}) hd::add_field(t, f, "int");
  hd::set_index(t, "animID");
  hd::zero(t, rows);
  return t;
}

// Looks at the current directory rather than at a given path, so it only means something while the
// test is running in a fresh folder of its own.
bool folder_empty() {
  return std::filesystem::is_empty(std::filesystem::current_path());
}

}  // namespace

// ---------------------------------------------------------------- layout and declaration

TEST(HashDb, LayoutPutsIndexWordsFirst) {
  // Positions count words from 1 and include both ends: animID 1 to 5, sireID 6 to 10, damID 11 to
  // 15, then one word for each integer, which puts mate, the eighth field, in word 20.
  hd::db_hash t = pedigree_table(10);
  EXPECT_EQ(t.width, 20);
  EXPECT_EQ(t.fields[0].first, 1);
  EXPECT_EQ(t.fields[0].last, 5);
  EXPECT_EQ(t.fields[2].first, 11);
  EXPECT_EQ(t.fields[2].last, 15);
  EXPECT_EQ(t.fields[7].first, 20);

  // Index declared last: it still takes words 1..6; 21 characters need 6.
  hd::db_hash u;
  hd::init(u);
  hd::add_field(u, "a", "real");
  hd::add_field(u, "b", "character", 20);
  hd::add_field(u, "key", "cha", 21);
  hd::set_index(u, "key");
  hd::zero(u, 5);
  // The fields keep their order of declaration in the array and only their word positions move.
  // The key takes 1 to 6, then a follows at 7 and b at 8 to 12, so the width is 12.
  EXPECT_EQ(u.fields[2].first, 1);
  EXPECT_EQ(u.fields[2].last, 6);
  EXPECT_EQ(u.fields[0].first, 7);
  EXPECT_EQ(u.fields[1].first, 8);
  EXPECT_EQ(u.fields[1].last, 12);
  EXPECT_EQ(u.width, 12);
}

TEST(HashDb, NamesKeepEightCharacters) {
  hd::db_hash t;
  hd::init(t);
  hd::add_field(t, "abcdefghi", "int");
  hd::add_field(t, "x", "int");
  // Only the declared name is cut to eight characters. The text looked up is not cut, so the
  // nine-letter spelling used in the declaration is itself not found. The result is the field's
  // number counted from 1, and 0 means no such field.
  EXPECT_EQ(hd::find_field(t, "abcdefgh"), 1);
  EXPECT_EQ(hd::find_field(t, "abcdefgh   "), 1);
  EXPECT_EQ(hd::find_field(t, "abcdefghi"), 0);
  EXPECT_EQ(hd::find_field(t, "x  "), 2);
  EXPECT_EQ(hd::find_field(t, "y"), 0);
  // A name is its whole text up to its trailing blanks: neither a part of a
  // declared name nor one that runs past it is that name, and blanks inside
  // a name count.
  hd::add_field(t, "ab", "int");
  hd::add_field(t, "a b", "int");
  EXPECT_EQ(hd::find_field(t, "abcdefg"), 0);
  EXPECT_EQ(hd::find_field(t, "xy"), 0);
  EXPECT_EQ(hd::find_field(t, "a"), 0);
  // This text is nine characters long, yet it matches because its trailing blanks are dropped
  // before the lengths are compared.
  EXPECT_EQ(hd::find_field(t, "ab       "), 3);
  EXPECT_EQ(hd::find_field(t, "a b"), 4);
  EXPECT_EQ(hd::find_field(t, " ab"), 0);
  EXPECT_EQ(hd::find_field(t, ""), 0);
  // A default string_view has a null data pointer as well as length zero, so the lookup must give
  // 0 without reading through it.
  EXPECT_EQ(hd::find_field(t, std::string_view()), 0);
}

TEST(HashDb, DeclarationAndStatusErrors) {
  // One misuse of the table: what labels a failure in the loop below, f performs the calls, and
  // message is the complete text expected, with its leading blanks and line end.
  struct Case {
    const char* what;
    std::function<void()> f;
    std::string message;
  };
  // Each lambda builds its own table, so a stop in one case leaves nothing behind for the next. In
  // the cases after a failed search, key 9 is looked up in a table holding only key 4; that sets
  // current to 0, and the field access that follows has no row to work on.
  const std::vector<Case> cases = {
      {"31st field",
       [] {
         // Thirty fields are accepted, so the loop gets through k = 30 and stops on the 31st.
         hd::db_hash t;
         hd::init(t);
         for (int k = 1; k <= 31; ++k) hd::add_field(t, "f" + std::to_string(k), "int");
       },
       " dbhash:maximum number of fields: 30 30\n"},
      {"zero before fields", [] { hd::db_hash t; hd::init(t); hd::zero(t, 10); },
       "  db_hash: fields not defined\n"},
      {"zero without index",
       [] { hd::db_hash t; hd::init(t); hd::add_field(t, "a", "int"); hd::zero(t, 10); },
       " db_hash: index not defined\n"},
      {"field after zero", [] { hd::db_hash t = int_table(5); hd::add_field(t, "late", "int"); },
       " add_fields: all fields already declared; name=late\n"},
      {"unknown type", [] { hd::db_hash t; hd::init(t); hd::add_field(t, "a", "Char", 4); },
       " db_hash: unknown field type: Char\n"},
      {"missing length", [] { hd::db_hash t; hd::init(t); hd::add_field(t, "a", "char"); },
       " db_hash: length of field missing for field a\n"},
      {"index of unknown field", [] { hd::db_hash t; hd::init(t); hd::add_field(t, "a", "int"); hd::set_index(t, "b"); },
       " db_hash: field b does not exist\n"},
      {"index twice",
       [] { hd::db_hash t; hd::init(t); hd::add_field(t, "a", "int"); hd::add_field(t, "b", "int");
            hd::set_index(t, "a"); hd::set_index(t, "b"); },
       " db_hash: index has already been set to: a       \n"},
      {"index after zero", [] { hd::db_hash t = int_table(5); hd::set_index(t, "n"); },
       " set_index: index already set\n"},
      {"entries before fields",
       [] { hd::db_hash t; hd::init(t); hd::add_field(t, "a", "int"); hd::set_index(t, "a"); hd::insert_el_int(t, "a", 3); },
       " incorrect state for subroutine/function insert_el\n the status is 1 and should be > -2\n"},
      {"search before entries",
       [] { hd::db_hash t; hd::init(t); hd::add_field(t, "a", "int"); hd::set_index(t, "a"); hd::find_index_int(t, 3); },
       " incorrect state for subroutine/function insert_el\n the status is 1 and should be 2\n"},
      {"align twice", [] { hd::db_hash t = int_table(5); hd::align_db(t); },
       " incorrect state for subroutine/function align_db\n the status is 2 and should be 1\n"},
      {"non-key field before any key", [] { hd::db_hash t = int_table(5); hd::insert_el_int(t, "n", 3); },
       " db_hash: insertion of non-index field before any index entry\n"},
      {"non-key field after a failed search",
       [] { hd::db_hash t = int_table(5); hd::insert_el_int(t, "id", 4); hd::find_index_int(t, 9); hd::insert_el_int(t, "n", 1); },
       " db_hash: insertion of non-index field before any index entry\n"},
      {"field read after a failed search",
       [] { hd::db_hash t = int_table(5); hd::insert_el_int(t, "id", 4); hd::find_index_int(t, 9);
            std::int32_t v; hd::get_el_int(t, "n", v); },
       " get_el_integer: current = 0\n"},
      {"text read after a failed search",
       [] { hd::db_hash t = pedigree_table(5); hd::find_index_char(t, "x"); std::string s; hd::get_el_char(t, "sireID", s); },
       " get_el_char: current = 0\n"},
      {"real read after a failed search",
       [] { hd::db_hash t; hd::init(t); hd::add_field(t, "k", "int"); hd::add_field(t, "r", "real"); hd::set_index(t, "k");
            hd::zero(t, 4); hd::find_index_int(t, 2); float v; hd::get_el_real(t, "r", v); },
       " get_el_real: current = 0\n"},
      {"store into missing field", [] { hd::db_hash t = int_table(5); hd::insert_el_int(t, "nn", 1); },
       " db_hash: field nn nonexistent\n"},
      {"read missing integer field", [] { hd::db_hash t = int_table(5); std::int32_t v; hd::get_el_int(t, "nn", v); },
       " get_el_int: field nn nonexistent\n"},
      {"text into integer field", [] { hd::db_hash t = int_table(5); hd::insert_el_char(t, "n", "x"); },
       " insert_el_char: field n not alphanumeric\n"},
      {"real into integer field", [] { hd::db_hash t = int_table(5); hd::insert_el_real(t, "n", 1.0f); },
       " insert_el_char: field n not real\n"},
      {"integer into text field", [] { hd::db_hash t = pedigree_table(5); hd::insert_el_int(t, "sireID", 1); },
       " insert_el_char: field sireID not integer\n"},
      {"integer read of text field", [] { hd::db_hash t = pedigree_table(5); std::int32_t v; hd::get_el_int(t, "sireID", v); },
       " get_el_char: field sireID not integer\n"},
      {"table of no rows", [] { hd::db_hash t = int_table(0); },
       " db_hash: a table needs at least one row; rows asked: 0\n"},
      {"key of zero words", [] { hd::db_hash t = int_table(5); hd::insert_el_int(t, "id", 0); },
       " db_hash: a key whose words are all zero cannot be stored\n"},
      {"cursor before entries", [] { hd::db_hash t; hd::init(t); hd::move_rec(t, "first"); },
       " incorrect state for move_rec\n current state 0\n"},
      {"sort before entries", [] { hd::db_hash t; hd::init(t); hd::sort_db(t); },
       " sort_db: database not set yet\n"},
      {"sort by missing field", [] { hd::db_hash t = int_table(5); hd::sort_db(t, "id zz"); },
       " sort_db: field zz not found\n"},
      {"expand before entries", [] { hd::db_hash t; hd::init(t); hd::expand(t); },
       " write_setup: status < 2\n"},
      {"reload without set-up", [] { hd::db_hash t = int_table(5); hd::read_data(t, "none"); },
       " read_setup: setup not read\n"},
  };
  for (const Case& c : cases) {
    // The flag is checked as well as the text, because some calls elsewhere print a message and
    // carry on, while each of these must end in a stop.
    auto r = run_capture(c.f);
    EXPECT_TRUE(r.stopped) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
  }
}

TEST(HashDb, PrintSetup) {
  hd::db_hash t;
  hd::init(t);
  // Printing the set-up is allowed before anything is declared; it reports the state instead of
  // stopping.
  auto r = run_capture([&] { hd::print_setup(t); });
  EXPECT_EQ(r.output, " db_hash:  uninitialized\n");
  hd::add_field(t, "level", "char", 5);
  hd::add_field(t, "count", "int");
  hd::set_index(t, "level");
  hd::zero(t, 10);
  hd::insert_el_char(t, "level", "x");
  // Five characters round up to two words, so level covers positions 1 to 2 and count sits at 3.
  // The number of entries is the number of rows made by zero, and the filled entries are the
  // distinct keys stored.
  r = run_capture([&] { hd::print_setup(t); });
  EXPECT_EQ(r.output,
            " db_hash: status:accepting entries\n"
            " field name  type   length   pos1  pos2\n"
            " level    char       5       1       2\n"
            " count    int        1       3       3\n"
            "  index variable: level   \n"
            " number of entries: 10\n"
            " number of filled entries: 1\n");
}

// ---------------------------------------------------------------- hashing and probing

TEST(HashDb, FirstRowsOfTheKeyHash) {
  // The row is found by multiplying each word by its own multiplier, adding in wrapping 32-bit
  // arithmetic, dropping the sign, taking the remainder by the number of rows and adding 1. Zero
  // words add nothing, so trailing zeros do not move a key.
  const std::int32_t one[] = {1, 0, 0};
  EXPECT_EQ(hd::first_row(one, 100), 14);  // 5813 rem 100 = 13
  const std::int32_t minus[] = {-1};
  EXPECT_EQ(hd::first_row(minus, 100), 14);  // 1 x 5813 with the sign reversed
  const std::int32_t two[] = {0, 1};
  EXPECT_EQ(hd::first_row(two, 100), 40);  // 1039 rem 100 = 39
  // Wrap-around: 16603 x 300000 = 4980900000 = 2^32 + 685932704.
  const std::int32_t big[] = {0, 0, 0, 300000};
  // The wrapped sum 685932704 leaves 704 on division by 1000, hence row 705. A wider sum would
  // leave 0 from 4980900000 and give row 1, so the wrap-around is part of the result.
  EXPECT_EQ(hd::first_row(big, 1000), 705);
  // Words beyond the tenth take the multipliers again from the first.
  std::vector<std::int32_t> eleven(11, 0);
  eleven[10] = 1;
  EXPECT_EQ(hd::first_row(eleven, 100), 14);

  // The first character goes into the lowest byte: A is 0x41 and ends the hexadecimal number.
  // Short text is filled up with blanks (0x20), not zeros, and text beyond the requested words is
  // dropped.
  EXPECT_EQ(hd::char_words("ABCD", 1), std::vector<std::int32_t>{0x44434241});
  EXPECT_EQ(hd::char_words("AB  ", 2), (std::vector<std::int32_t>{0x20204241, 0x20202020}));
  EXPECT_EQ(hd::char_words("ABCDEFGH", 1), std::vector<std::int32_t>{0x44434241});
}

TEST(HashDb, IntegerKeysLandOnTheirProbeRows) {
  hd::db_hash t = int_table(100);
  hd::insert_el_int(t, "id", 1);
  EXPECT_EQ(t.current, 14);
  // 5813 x 38 = 220894, 5813 x 138 = 802194, 5813 x 238 = 1383494: all
  // start at row 95, then 95 + 17 - 100 = 12, then 29.
  for (int k : {38, 138, 238}) hd::insert_el_int(t, "id", k);
  // word takes the row and then the word within it, both from 1. Each key that finds its row taken
  // moves on 17 rows, less 100 when that passes the end.
  EXPECT_EQ(t.word(95, 1), 38);
  EXPECT_EQ(t.word(12, 1), 138);
  EXPECT_EQ(t.word(29, 1), 238);
  EXPECT_EQ(t.count, 4);
  // Inserting again finds the same row and leaves the count.
  hd::insert_el_int(t, "id", 238);
  EXPECT_EQ(t.current, 29);
  EXPECT_EQ(t.count, 4);
  EXPECT_TRUE(hd::find_index_int(t, 138));
  EXPECT_EQ(t.current, 12);
  // 5813 x 338 = 1964794 also starts at row 95. The search passes 95, 12 and 29, which hold other
  // keys, and ends at row 46, which is empty. A failed search clears current, so no later store
  // can land in the row found before.
  EXPECT_FALSE(hd::find_index_int(t, 338));
  EXPECT_EQ(t.current, 0);
  // An all-zero key is what marks a row as empty, so searching for 0 reports nothing found even
  // though the table has plenty of zero rows.
  EXPECT_FALSE(hd::find_index_int(t, 0));
}

TEST(HashDb, MultipleOf17RowsReachesEveryRow) {
  // 17 rows (a 10-line pedigree x 1.7). 5813 = 16 (mod 17), so the keys
  // 1, 18, 35, ... all start at row 17, whose step of 17 rows leads back to
  // itself; the next keys go on from rows 1, 2, 3, ...
  hd::db_hash t = int_table(17);
  std::vector<int> keys;
  for (int m = 0; m < 11; ++m) keys.push_back(1 + 17 * m);
  // Eleven keys in 17 rows stay below the filling at which the table grows; growth would change
  // the row count and with it the case being tested.
  for (int k : keys) hd::insert_el_int(t, "id", k);
  EXPECT_EQ(t.size, 17);
  EXPECT_EQ(t.word(17, 1), 1);
  for (int m = 1; m < 11; ++m) EXPECT_EQ(t.word(m, 1), 1 + 17 * m);
  for (int k : keys) EXPECT_TRUE(hd::find_index_int(t, k)) << k;
  // Key 188 starts at row 17 as well. It has to go through rows 17 and 1 to 10 before the empty
  // row 11 settles that it is absent, so the search must change over to the next row exactly as
  // insertion does.
  EXPECT_FALSE(hd::find_index_int(t, 1 + 17 * 11));

  // 34 rows: the sequence from row 34 visits rows 34 and 17 only.
  hd::db_hash u = int_table(34);
  for (int m = 0; m < 3; ++m) hd::insert_el_int(u, "id", 1 + 34 * m);
  EXPECT_EQ(u.current, 1);  // 1 -> row 34, 35 -> row 17, 69 -> row 1
  for (int m = 0; m < 3; ++m) EXPECT_TRUE(hd::find_index_int(u, 1 + 34 * m));
}

TEST(HashDb, LongProbeRunStillStops) {
  // Two-word keys (1 + 1039 m, -5813 m) all hash to 5813, so in 20000 rows
  // the (m+1)-th of them examines m+1 rows; the 10001st passes the limit
  // while the table is only half full.
  hd::db_hash t;
  hd::init(t);
  hd::add_field(t, "k", "char", 8);
  hd::set_index(t, "k");
  hd::zero(t, 20000);
  auto r = run_capture([&] {
    for (int m = 0; m <= 10000; ++m) {
      // The second word cancels what m adds to the first: 5813 x (1 + 1039 m) - 1039 x 5813 m =
      // 5813. The words are given directly because such keys are not readable text.
      const std::vector<std::int32_t> key = {1 + 1039 * m, -5813 * m};
      hd::insert_index_int(t, key);
    }
  });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.message, " hash table search too slow\n");
  // The table is captured by reference and can be inspected after the stop. Keys m = 0 to 9999
  // were stored, and the failing one was not counted.
  EXPECT_EQ(t.count, 10000);
}

TEST(HashDb, CharacterValuesStoreAndReadBack) {
  hd::db_hash t;
  hd::init(t);
  hd::add_field(t, "key", "char", 21);
  hd::add_field(t, "name", "char", 5);
  hd::add_field(t, "w", "real");
  hd::set_index(t, "key");
  hd::zero(t, 50);
  const std::string k21 = "abcdefghijklmnopqrstu";
  hd::insert_el_char(t, "key", k21);
  hd::insert_el_char(t, "name", "abcdefghij");  // room for 8 characters
  // Stores outside the key go to the current row, which the key insertion above selected. The next
  // key moves current away, so the first row has to be searched for again before it is read.
  hd::insert_el_real(t, "w", -2.5f);
  hd::insert_el_char(t, "key", "  lead");
  // Trailing blanks do not belong to a key, because shorter text is padded with blanks to the
  // field's words anyway. Leading blanks do, as the two searches for lead show further down.
  ASSERT_TRUE(hd::find_index_char(t, k21 + "   "));
  std::string s;
  hd::get_el_char(t, "key", s);
  EXPECT_EQ(s, k21);
  // Reading stops at the declared five characters although the two words have room for eight. With
  // a length of 10 in the next read, the same value comes back padded with blanks.
  hd::get_el_char(t, "name", s);
  EXPECT_EQ(s, "abcde");
  hd::get_el_char(t, "name", s, 10);
  EXPECT_EQ(s, "abcde     ");
  float w;
  hd::get_el_real(t, "w", w);
  EXPECT_EQ(w, -2.5f);
  EXPECT_FALSE(hd::find_index_char(t, "lead"));
  EXPECT_TRUE(hd::find_index_char(t, "  lead"));
  // An all-blank value is a key of its own.
  EXPECT_FALSE(hd::find_index_char(t, ""));
  // Blank text becomes words of 0x20202020, which are not zero, so it can be stored without
  // looking like an empty row. The empty string is padded to the same words and finds the same
  // key.
  hd::insert_el_char(t, "key", "   ");
  EXPECT_EQ(t.count, 3);
  EXPECT_TRUE(hd::find_index_char(t, ""));
}

// ---------------------------------------------------------------- growth

TEST(HashDb, GrowsAfterEighthKeyOfTenRowsWithoutScratchFiles) {
  testsupport::TempDir dir;
  hd::db_hash t = int_table(10);
  std::string out = testsupport::capture_stdout([&] {
    // Seven keys in ten rows must not trigger growth, so nothing may be printed here.
    for (int k = 1; k <= 7; ++k) {
      hd::insert_el_int(t, "id", k);
      hd::insert_el_int(t, "n", 100 + k);
    }
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(t.size, 10);
  out = testsupport::capture_stdout([&] {
    // Growth happens inside this call. Rows get new places when their number doubles, so current
    // has to point to key 8 in the new table by the time the next line stores its n.
    hd::insert_el_int(t, "id", 8);
    hd::insert_el_int(t, "n", 108);
  });
  EXPECT_EQ(out, " table expanded from 10 to 20 records\n");
  EXPECT_EQ(t.size, 20);
  EXPECT_EQ(t.count, 8);
  EXPECT_EQ(t.status, 2);
  for (int k = 1; k <= 8; ++k) {
    ASSERT_TRUE(hd::find_index_int(t, k));
    std::int32_t n;
    hd::get_el_int(t, "n", n);
    EXPECT_EQ(n, 100 + k);
  }
  // The enlarged table is built in memory, and a leftover scratch file would show up here.
  EXPECT_TRUE(folder_empty());
}

TEST(HashDb, RebuildInMemoryMatchesDumpAndReload) {
  testsupport::TempDir dir;
  // Many colliding keys, so that the row order decides the positions.
  hd::db_hash t = int_table(200);
  std::mt19937 rng(7);
  for (int k = 0; k < 130; ++k) {
    // Adding 1 keeps the key away from 0, which cannot be stored. Repeated keys reuse their row
    // and overwrite n, so count may end below 130.
    hd::insert_el_int(t, "id", static_cast<std::int32_t>(rng() % 5000) + 1);
    hd::insert_el_int(t, "n", k);
  }
  for (i64 size : {200, 400, 1000}) {
    // Works on a copy, so that t stays the common starting point for both ways of rebuilding and
    // for each size. Size 200 equals the present size and checks that a rebuild without growth
    // also agrees.
    hd::db_hash a = t;
    testsupport::capture_stdout([&] { hd::expand(a, size); });
    hd::write_setup(t, "setup");
    hd::write_data(t, "data");
    hd::db_hash b;
    hd::init(b);
    // Reading the set-up puts the declaration back and leaves status 1, the state read_data needs.
    // It is read again before the binary reload because the first reload left b in status 2.
    hd::read_setup(b, "setup");
    EXPECT_EQ(b.status, 1);
    hd::read_data(b, "data", "", size);
    EXPECT_EQ(b.status, 2);
    // Compares the tables word for word. Where keys collide, the one inserted first gets the
    // earlier row, so equality requires both ways to take the old rows in the same order.
    EXPECT_EQ(a.table, b.table) << size;
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(a.width, b.width);
    // And through the binary form.
    hd::write_data(t, "bin", "binary");
    hd::read_setup(b, "setup");
    hd::read_data(b, "bin", "b", size);
    EXPECT_EQ(a.table, b.table) << size;
  }
}

TEST(HashDb, TableFilesAreCompleteOrLeaveTheEarlierFile) {
  testsupport::TempDir dir;
  hd::db_hash t = int_table(400);
  for (int k = 1; k <= 300; ++k) {
    hd::insert_el_int(t, "id", k);
    hd::insert_el_int(t, "n", k);
  }
  auto r = run_capture([&] { hd::write_setup(t, "none/s"); });
  EXPECT_EQ(r.message, " write_setup: cannot open file none/s: No such file or directory\n");
  // The text form: a count line of 11 bytes, then 300 rows of two 12-column
  // words and a line end, 7,511 bytes. With files limited to 4,000 bytes the
  // write fails part-way and the earlier file stays.
  testsupport::write_file("d", "earlier\n");
  // The limit is set in a child process because it applies to the whole process, and a lowered
  // hard limit cannot be raised again without privilege. The parent has to write the full file
  // afterwards.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored the write returns an error instead, and that error is what the message
    // reports.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4000, 4000};
    std::string text;
    if (setrlimit(RLIMIT_FSIZE, &lim) == 0) {
      try {
        hd::write_data(t, "d");
      } catch (const runtime::Stop& s) {
        text = s.text;
      }
    }
    // _exit leaves at once, without running the rest of the tests or the exit handlers inherited
    // from the parent. Code 3 means the exact message was seen; 4 covers everything else,
    // including a limit that could not be set, since text is then still empty.
    _exit(text == " error writing file d: File too large\n" ? 3 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(testsupport::read_file("d"), "earlier\n");
  // Only d may be in the folder: neither the failed write nor the attempt at none/s leaves a
  // partial or temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), {}), 1);
  hd::write_data(t, "d");
  EXPECT_EQ(testsupport::read_file("d").size(), 7511u);
}

TEST(HashDb, SetupFileOfThePedigreeTable) {
  testsupport::TempDir dir;
  hd::db_hash t = pedigree_table(17);
  hd::write_setup(t, "s");
  // Five numbers in ten columns each come first, then the names padded to eight characters, then
  // one line per field with its type, length, first word and last word. Character fields have type
  // 1 and integer fields type 2.
  std::string expect = "         8        17        20         8         1\n"
                       "animID  \nsireID  \ndamID   \nren     \nstat    \nyob     \nupg     \nmate    \n"
                       "         1        20         1         5\n"
                       "         1        20         6        10\n"
                       "         1        20        11        15\n";
  for (int k = 16; k <= 20; ++k) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%10d%10d%10d%10d\n", 2, 1, k, k);
    expect += buf;
  }
  EXPECT_EQ(testsupport::read_file("s"), expect);
}

TEST(HashDb, DataFileLayoutAndShortFile) {
  testsupport::TempDir dir;
  hd::db_hash t = pedigree_table(17);
  hd::insert_el_char(t, "animID", "ABCD");
  hd::insert_el_int(t, "mate", -7);
  hd::write_data(t, "d");
  const std::string blanks = "   538976288";  // four blanks as one word
  const std::string z = "           0";
  // Only the filled row is written, after the count of such rows. Its 20 words go six to a line,
  // so lines of 6, 6, 6 and 2. ABCD is 0x44434241 = 1145258561, the rest of the key is blanks, and
  // fields never stored stay zero.
  std::string expect = "         1\n  1145258561" + blanks + blanks + blanks + blanks + z + "\n";
  for (int k = 0; k < 2; ++k) expect += z + z + z + z + z + z + "\n";
  expect += z + "          -7\n";
  EXPECT_EQ(testsupport::read_file("d"), expect);

  // A file announcing more rows than it holds.
  testsupport::write_file("short", "         3\n 5 1\n 6 2\n");
  hd::db_hash u = int_table(5);
  // Writing the table's own set-up and reading it back returns u to the state in which read_data
  // is accepted. The same is done again before the file of nine rows.
  hd::write_setup(u, "su");
  hd::read_setup(u, "su");
  auto r = run_capture([&] { hd::read_data(u, "short"); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.message, "  read_data unsuccessful\n read 2 instead of 3 entries\n");

  // Without a size, 9 rows get int(9 / 0.8 + 2) = 13 rows.
  std::string nine = "         9\n";
  for (int k = 1; k <= 9; ++k) nine += " " + std::to_string(k) + " " + std::to_string(10 * k) + "\n";
  testsupport::write_file("nine", nine);
  hd::read_setup(u, "su");
  hd::read_data(u, "nine");
  // 9 / 0.8 is 11.25, plus 2 is 13.25, cut to 13. The spare rows let all nine keys go in without
  // reaching the point of growth.
  EXPECT_EQ(u.size, 13);
  EXPECT_EQ(u.count, 9);
  ASSERT_TRUE(hd::find_index_int(u, 7));
  std::int32_t n;
  hd::get_el_int(u, "n", n);
  EXPECT_EQ(n, 70);
}

TEST(HashDb, ZeroEmptiesAndResizes) {
  hd::db_hash t = int_table(10);
  // Modulo 10 these keys start at rows 4, 7, 10, 3 and 6, which leaves row 2 free for key 7. Six
  // keys in all stay below the eighth that would enlarge the table.
  for (int k = 1; k <= 5; ++k) hd::insert_el_int(t, "id", k);
  hd::insert_el_int(t, "id", 7);  // 5813 x 7 = 40691: row 2
  ASSERT_EQ(t.current, 2);
  // zero drops the rows but keeps the declaration, as the width of 2 below confirms. reset clears
  // the fields as well and goes back to status 0.
  hd::zero(t, 1);
  EXPECT_EQ(t.current, 0);  // no row 2 any more
  hd::zero(t, 30);
  EXPECT_EQ(t.size, 30);
  EXPECT_EQ(t.count, 0);
  EXPECT_EQ(t.width, 2);
  EXPECT_FALSE(hd::find_index_int(t, 3));
  hd::reset(t);
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.nfields, 0);
  EXPECT_TRUE(t.table.empty());
}

// ---------------------------------------------------------------- cursor, numbering, sorting

TEST(HashDb, CursorWalksFilledRows) {
  hd::db_hash t = int_table(100);
  // On an empty table neither end exists, so both moves return false and leave current at 0.
  EXPECT_FALSE(hd::move_rec(t, "first"));
  EXPECT_EQ(t.current, 0);
  EXPECT_FALSE(hd::move_rec(t, "last"));
  EXPECT_EQ(t.current, 0);
  for (int k : {1, 38, 138}) hd::insert_el_int(t, "id", k);  // rows 14, 95, 12
  // One letter is enough to name the direction. The walk follows row numbers, not the order of
  // insertion, and skips empty rows: key 138 in row 12 comes first although it was stored last.
  ASSERT_TRUE(hd::move_rec(t, "f"));
  EXPECT_EQ(t.current, 12);
  ASSERT_TRUE(hd::move_rec(t, "n"));
  EXPECT_EQ(t.current, 14);
  ASSERT_TRUE(hd::move_rec(t, "next"));
  EXPECT_EQ(t.current, 95);
  // Running off the end returns false but keeps current at the last row, unlike a failed search,
  // so the walk can turn back from there.
  EXPECT_FALSE(hd::move_rec(t, "n"));
  EXPECT_EQ(t.current, 95);
  ASSERT_TRUE(hd::move_rec(t, "p"));
  EXPECT_EQ(t.current, 14);
  ASSERT_TRUE(hd::move_rec(t, "l"));
  EXPECT_EQ(t.current, 95);
  // An unknown direction prints a message and returns false instead of stopping.
  auto r = run_capture([&] { EXPECT_FALSE(hd::move_rec(t, "x")); });
  EXPECT_EQ(r.output, " move_rec: unknown direction:x\n");
}

TEST(HashDb, CountSortedIntegerAndCharacterKeys) {
  hd::db_hash t = int_table(100);
  for (int k : {30, -5, 12}) hd::insert_el_int(t, "id", k);
  auto r = run_capture([&] { hd::add_count(t, "n", "sort"); });
  EXPECT_EQ(r.output, " table with 3 elements sorted\n");
  // Sorting moves rows away from the places their hash gives, so status 3 marks a table that
  // cannot be searched. Expanding it to its own size puts every key back on its probe rows and
  // returns to status 2, with the numbers in n kept.
  EXPECT_EQ(t.status, 3);
  testsupport::capture_stdout([&] { hd::expand(t, t.size); });
  EXPECT_EQ(t.status, 2);
  for (auto [key, number] : std::vector<std::pair<int, int>>{{-5, 1}, {12, 2}, {30, 3}}) {
    ASSERT_TRUE(hd::find_index_int(t, key));
    std::int32_t n;
    hd::get_el_int(t, "n", n);
    EXPECT_EQ(n, number) << key;
  }

  hd::db_hash c;
  hd::init(c);
  hd::add_field(c, "main", "char", 6);
  hd::add_field(c, "seqno", "int");
  hd::set_index(c, "main");
  hd::zero(c, 50);
  // The number is the expected rank in byte order, where blank < ! < B < a < b: B, then a b, ab,
  // ab!, ab!a and b. Shorter text comes before its continuation because its padding is blanks.
  const std::vector<std::pair<std::string, int>> keys = {
      {"b", 6}, {"ab", 3}, {"B", 1}, {"ab!", 4}, {"a b", 2}, {"ab!a", 5}};
  for (auto& [k, n] : keys) hd::insert_el_char(c, "main", k);
  testsupport::capture_stdout([&] { hd::add_count(c, "seqno", "so"); });
  testsupport::capture_stdout([&] { hd::expand(c, c.size); });
  for (auto& [k, n] : keys) {
    ASSERT_TRUE(hd::find_index_char(c, k));
    std::int32_t v;
    hd::get_el_int(c, "seqno", v);
    EXPECT_EQ(v, n) << k;
  }

  // Without sorting the numbers follow the row order: 1 -> 14, 38 -> 95, 138 -> 12.
  hd::db_hash u = int_table(100);
  for (int k : {1, 38, 138}) hd::insert_el_int(u, "id", k);
  // No sort is asked for, so the rows stay where the hash put them and the table remains
  // searchable at status 2.
  hd::add_count(u, "n");
  EXPECT_EQ(u.status, 2);
  EXPECT_EQ(u.word(12, 2), 1);
  EXPECT_EQ(u.word(14, 2), 2);
  EXPECT_EQ(u.word(95, 2), 3);
}

TEST(HashDb, CountSortedLargeTableGivesRanks) {
  // 200000 distinct keys through growth, numbered in sorted order: each
  // key's number is its rank among the keys.
  hd::db_hash t = int_table(1000);
  std::mt19937 rng(5);
  std::vector<std::int32_t> keys;
  for (int k = 0; k < 200000; ++k) keys.push_back(static_cast<std::int32_t>(rng() % 2000000000) - 1000000000);
  std::sort(keys.begin(), keys.end());
  // Equal keys would share one row and shift every rank after them, and key 0 cannot be stored, so
  // both are removed before ranks are taken from the positions.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  keys.erase(std::remove(keys.begin(), keys.end(), 0), keys.end());
  std::vector<std::int32_t> shuffled = keys;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  auto r = run_capture([&] {
    for (std::int32_t k : shuffled) hd::insert_el_int(t, "id", k);
    hd::add_count(t, "n", "sort");
    hd::expand(t, t.size);
  });
  ASSERT_FALSE(r.stopped) << r.message;
  EXPECT_EQ(t.count, static_cast<std::int32_t>(keys.size()));
  // Checks a sample spread over the whole range; 997 keeps the loop short. Position k counts from
  // 0 and the numbers start at 1, hence k + 1.
  for (std::size_t k = 0; k < keys.size(); k += 997) {
    ASSERT_TRUE(hd::find_index_int(t, keys[k]));
    std::int32_t n;
    hd::get_el_int(t, "n", n);
    EXPECT_EQ(n, static_cast<std::int32_t>(k + 1));
  }
}

TEST(HashDb, SortByFieldsDescending) {
  hd::db_hash t;
  hd::init(t);
  hd::add_field(t, "id", "int");
  hd::add_field(t, "w", "real");
  hd::set_index(t, "id");
  hd::zero(t, 20);
  const std::vector<std::pair<int, float>> rows = {{1, 0.5f}, {2, -3.0f}, {3, 2.25f}, {4, 1e10f}};
  for (auto [k, w] : rows) {
    hd::insert_el_int(t, "id", k);
    hd::insert_el_real(t, "w", w);
  }
  hd::sort_db(t, "w", "d");
  std::vector<int> order;
  // Collects the keys in row order. The cursor still works after sorting, since it needs only
  // filled rows and not their hash positions.
  for (bool ok = hd::move_rec(t, "f"); ok; ok = hd::move_rec(t, "n")) order.push_back(t.word(t.current, 1));
  EXPECT_EQ(order, (std::vector<int>{4, 3, 1, 2}));
  // Empty rows (w = 0) sort between 0.5 and -3.0.
  EXPECT_EQ(t.word(3, 1), 1);
  EXPECT_EQ(t.word(20, 1), 2);
}

TEST(HashDb, PrintRows) {
  testsupport::TempDir dir;
  hd::db_hash t;
  hd::init(t);
  hd::add_field(t, "lev", "char", 6);
  hd::add_field(t, "cnt", "int");
  hd::add_field(t, "w", "real");
  hd::set_index(t, "lev");
  hd::zero(t, 10);
  hd::insert_el_char(t, "lev", "ab c");
  hd::insert_el_int(t, "cnt", -12);
  hd::insert_el_real(t, "w", 1234.25f);
  // The last argument asks for the line of field names. Each value is printed according to its
  // field's type, with the padding of the text dropped.
  auto r = run_capture([&] { hd::print_table(t, "", nullptr, true); });
  EXPECT_EQ(r.output, "lev cnt w \nab c -12 1234. \n");
  // With a format the row is printed as plain integer words, whatever the field types. The row has
  // four words and the format holds three a line, so the real's bits go on a second line.
  r = run_capture([&] { hd::print_entry(t, "(3i12)"); });
  EXPECT_EQ(r.output, "  1663066721   538976288         -12\n  1150961664\n");  // "ab c", 4 blanks, -12, 1234.25f
  units::Unit u;
  u.open("p.txt", "w");
  hd::print_table(t, "", &u);
  // The unit is closed before the file is read back, so that everything written to it has reached
  // the file.
  u.close();
  EXPECT_EQ(testsupport::read_file("p.txt"), "ab c -12 1234. \n");
  hd::db_hash e;
  hd::init(e);
  r = run_capture([&] { hd::print_entry(e); });
  EXPECT_EQ(r.output, " print_entry: empty table\n");
}

// ---------------------------------------------------------------- row sorter and tokenizer

TEST(SearchSubs, CompareWords) {
  using searchsubs::compint;
  // Packs the text just as the table does, so the comparisons see the words a real row would hold.
  auto w = [](const char* s, int n) { return hash_db::char_words(s, n); };
  EXPECT_EQ(compint(w("ab", 2), w("ab!", 2), false, "aa"), 1);   // blank < '!'
  // Type a compares byte by byte from the first character. As integers the order would be
  // reversed: a b packs to 0x20622061, which is larger than 0x20206261 for ab. The result is 1
  // when the first row comes before the second, 2 when they are equal and 3 when it comes after.
  EXPECT_EQ(compint(w("a b", 1), w("ab", 1), false, "a"), 1);    // blank < 'b'
  EXPECT_EQ(compint(w("B", 1), w("ab", 1), false, "a"), 1);      // 'B' < 'a'
  EXPECT_EQ(compint(w("b", 1), w("b", 1), false, "a"), 2);
  EXPECT_EQ(compint(w("\xe9", 1), w("z", 1), false, "a"), 3);    // unsigned bytes
  const std::int32_t a[] = {1, -1}, b[] = {1, 2};
  // The first words are equal, so the second decides, and -1 < 2 holds only if the words are
  // compared as signed. The reversing flag turns 1 into 3, and leaving out the types gives the
  // integer order.
  EXPECT_EQ(compint(a, b, false, "ii"), 1);
  EXPECT_EQ(compint(a, b, true, "ii"), 3);
  EXPECT_EQ(compint(a, b, false), 1);
  const std::int32_t x[] = {std::bit_cast<std::int32_t>(-1.0f)}, y[] = {std::bit_cast<std::int32_t>(0.5f)};
  const std::int32_t m2[] = {std::bit_cast<std::int32_t>(-2.0f)};
  EXPECT_EQ(compint(x, y, false, "r"), 1);
  EXPECT_EQ(compint(x, m2, false, "r"), 3);  // -1.0 after -2.0
  // -1.0f is 0xBF800000 and -2.0f is 0xC0000000. Both are negative as integers and the first is
  // the smaller, so sorting reals correctly depends on giving type r.
  EXPECT_EQ(compint(x, m2, false, "i"), 1);  // but their bits as integers order the other way
}

TEST(SearchSubs, SortOrderAndTypeErrors) {
  std::vector<std::int32_t> rows = {3, 1, 2};
  const std::int32_t col[] = {1};
  // The rows lie one after another in a flat vector, here one word wide. col names the words to
  // sort by, counted from 1, and -1 takes all records.
  auto r = run_capture([&] { searchsubs::sortmat(rows, 1, col, -1, "x"); });
  EXPECT_EQ(r.message, " sortmat: sort order is either 'a' for ascending or 'd' for descending\n");
  r = run_capture([&] { searchsubs::sortmat(rows, 1, col, -1, "a", "q"); });
  EXPECT_EQ(r.message, " sortmat: types should contain only characters 'iar'\n");
  std::vector<std::int32_t> two = {2, 9, 1, 8, 2, 7};
  const std::int32_t cols2[] = {1, 2};
  // Two sort columns but a single type letter: this prints a notice and still sorts. Both columns
  // count, as the two rows starting with 2 end up with 7 before 9.
  r = run_capture([&] { searchsubs::sortmat(two, 2, cols2, -1, "", "i"); });
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(r.output, " sortmat: ordering types of wrong length:'\\ 1 < 2\n");
  EXPECT_EQ(two, (std::vector<std::int32_t>{1, 8, 2, 7, 2, 9}));
  // Only the first n records.
  std::vector<std::int32_t> part = {5, 4, 3, 2, 1};
  // Sorts 5, 4, 3 into 3, 4, 5 and must leave the last two records untouched. Without an order
  // argument the sort is ascending.
  searchsubs::sortmat(part, 1, col, 3);
  EXPECT_EQ(part, (std::vector<std::int32_t>{3, 4, 5, 2, 1}));
}

TEST(SearchSubs, MillionRowsInEveryShapeSort) {
  // Shapes that split a middle-pivot quicksort badly, equal keys, and plain
  // orders. Each row carries its original position, so that the result can
  // be checked to be a reordering of whole rows whose keys ascend.
  const i64 n = 1000000;
  std::mt19937 rng(11);
  const std::int32_t col[] = {1};
  for (int shape = 0; shape < 6; ++shape) {
    std::vector<std::int32_t> rows(2 * n);
    for (i64 i = 0; i < n; ++i) {
      std::int32_t key = 0;
      switch (shape) {
        case 0: key = static_cast<std::int32_t>(rng() % 1000); break;        // many equal keys
        case 1: key = static_cast<std::int32_t>(i); break;                   // sorted
        case 2: key = static_cast<std::int32_t>(-i); break;                  // reversed
        // Rises from 0 to 499999, then falls from 500000 to 1, so nearly every key occurs twice,
        // far apart.
        case 3: key = static_cast<std::int32_t>(i < n / 2 ? i : n - i); break;  // organ pipe
        case 4: key = 5; break;                                              // all equal
        // Mixes a falling and a rising run: 1000000, 1, 999998, 3 and so on.
        default: key = static_cast<std::int32_t>(i % 2 ? i : n - i); break;  // sawtooth
      }
      rows[2 * i] = key;
      rows[2 * i + 1] = static_cast<std::int32_t>(i);
    }
    const std::vector<std::int32_t> before = rows;
    // Only word 1 is a sort key. Word 2 travels along with its row, and rows with equal keys may
    // come out in any order.
    auto r = run_capture([&] { searchsubs::sortmat(rows, 2, col, -1, "a", "i"); });
    ASSERT_FALSE(r.stopped) << shape;
    std::vector<char> seen(n, 0);
    bool ok = true;
    for (i64 i = 0; i < n && ok; ++i) {
      const std::int32_t from = rows[2 * i + 1];
      // The range test comes first because from is then used as a subscript. Each of the n rows
      // must name a position not seen before and carry the key that stood there, so together they
      // form a complete reordering with nothing lost or doubled.
      ok = from >= 0 && from < n && !seen[from] && before[2 * from] == rows[2 * i] &&
           (i == 0 || rows[2 * (i - 1)] <= rows[2 * i]);
      if (ok) seen[from] = 1;
    }
    EXPECT_TRUE(ok) << "shape " << shape;
  }
}

TEST(SearchSubs, Tokenize) {
  std::vector<std::string> w;
  // Starts at a value no count can have, so a first call that failed to set n would be noticed.
  int n = -1;
  searchsubs::tokenize("  ab cd  ", w, n);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(w, (std::vector<std::string>{"ab", "cd"}));
  // The vector is replaced, not added to: the two words from the call before are gone. The length
  // 3 pads the word with blanks.
  searchsubs::tokenize("x", w, n, 3);
  EXPECT_EQ(w, (std::vector<std::string>{"x  "}));
  searchsubs::tokenize("   ", w, n);
  EXPECT_EQ(n, 0);
}
