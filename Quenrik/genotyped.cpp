// Quenrik: the genotyped animals of an animal effect and the genotype
// cross-reference file.
//
// The first word of every line of the genotype file is an animal's
// identifier. Genotyped animals join the group's animal table before the
// pedigree is traced, so that those without records are numbered (after the
// animals of the data, in the order of the file) and their ancestors traced.
// The cross-reference file gives, line by line, the number of the animal of
// the same line of the genotype file.
#include <algorithm>
#include <string>
#include <string_view>

#include "frame/layout.h"
#include "frame/runtime.h"
#include "frame/units.h"
#include "frame/textop.h"
#include "frame/textutil.h"
#include "quenrik.h"

namespace Quenrik {

namespace {

using runtime::say;
using runtime::stop;

bool genotyped_group(const EffectGroup& g) { return g.has_snp && !g.rtype.empty(); }

// The first word of a genotype line and, for a numeric effect, its number
// (checked: a whole number other than 0).
struct FirstWord {
  std::string text;
  int value = 0;
};

FirstWord first_word(const EffectGroup& g, int gno, std::string_view line, const std::string& file, long number) {
  std::string_view s = textutil::ltrim(line);
  const std::size_t e = s.find(' ');
  FirstWord w;
  w.text = std::string(s.substr(0, e));
  if (w.text.empty()) stop_joined("genotype file ", file, ", line ", number, ": no identifier (empty line)");
  Vec<int> v(1);
  Vec<std::string> t(1);
  int n = 0;
  textop::nums(w.text, v, t, 1, n, static_cast<int>(w.text.size()));
  w.value = check_identifier(g, gno, w.text, v(1), "genotype file", file, number, 1, "the animal");
  return w;
}

void open_genotypes(const EffectGroup& g, int gno) {
  need_file(g.snpfile);
  units::Unit& u = units::open_unit(unit_snp, g.snpfile, "r");
  std::string line;
  if (!u.read_line(line))
    stop("genotype file", g.snpfile, "of effect group", gno, "is empty: it holds no line");
  textop::chkfmtnewline(unit_snp);
}

}  // namespace

void read_snp_ids() {
  State& st = state();
  for (int gno = 1; gno <= st.ngroups; ++gno) {
    EffectGroup& g = st.group(gno);
    if (!genotyped_group(g)) continue;
    hash_db::db_hash& t = g.tables[0];
    say();
    std::string s;
    layout::put_i(s, gno, 3);
    runtime::out_line(" random effect with SNPs" + s);
    std::string type = g.rtype;
    type.resize(10, ' ');
    runtime::out_line(" type: " + type);
    runtime::out_line(" file: " + std::string(textutil::rtrim(g.snpfile)));
    open_genotypes(g, gno);
    units::Unit& u = units::unit(unit_snp);

    g.nrec_anim = t.count;
    int next = t.count;
    long lines = 0;
    RawLines raw;
    std::string_view line;
    while (raw.next(u, line, "genotype file " + g.snpfile, lines + 1)) {
      ++lines;
      const FirstWord w = first_word(g, gno, line, g.snpfile, lines);
      insert_animal(g, t, w.text, w.value);
      std::int32_t c = 0;
      hash_db::get_el_int(t, "snp_stat", c);
      hash_db::insert_el_int(t, "snp_stat", c + 1);
      std::int32_t seq = 0;
      hash_db::get_el_int(t, "seqno", seq);
      if (seq == 0) hash_db::insert_el_int(t, "seqno", ++next);
    }
    say("read SNPs " + std::to_string(lines) + " records");
    units::close_unit(unit_snp);
    g.nlev = std::max(g.nlev, static_cast<int>(t.count));
    g.ngeno = static_cast<int>(lines);
    say("Effect group " + std::to_string(gno) + " of column 1 with " + std::to_string(t.count) + " levels");
  }
}

void write_snp_xref() {
  State& st = state();
  for (int gno = 1; gno <= st.ngroups; ++gno) {
    EffectGroup& g = st.group(gno);
    if (!genotyped_group(g)) continue;
    hash_db::db_hash& t = g.tables[0];
    const std::string name = std::string(textutil::rtrim(g.snpfile)) + "_XrefID";
    open_genotypes(g, gno);
    units::Unit& in = units::unit(unit_snp);
    units::Unit& out = units::open_unit(unit_xref, name, "w");
    long lines = 0;
    std::string row;
    RawLines raw;
    std::string_view line;
    while (raw.next(in, line, "genotype file " + g.snpfile, lines + 1)) {
      ++lines;
      const FirstWord w = first_word(g, gno, line, g.snpfile, lines);
      if (!find_animal(g, t, w.text, w.value)) stop("Error ID from SNP file not found!!!");
      std::int32_t seq = 0;
      hash_db::get_el_int(t, "seqno", seq);
      row = std::to_string(seq) + " ";
      if (g.form == "num") {
        row += std::to_string(w.value);
      } else {
        std::string id = w.text.substr(0, word_length);
        id.resize(word_length, ' ');
        row += id;
      }
      out.write_line(row);
    }
    units::close_unit(unit_xref);
    units::close_unit(unit_snp);
    say();
    runtime::out_line(" Wrote cross reference IDs for SNP file \"" + name + "\"");
  }
}

}  // namespace Quenrik
