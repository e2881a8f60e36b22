// A22, the relationships among the genotyped animals, by recursion or by
// indirect products on the whole pedigree or on the genotyped animals and
// their ancestors, and the extraction of those ancestors.
#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "frame/layout.h"
#include "frame/runtime.h"
#include "frame/units.h"
#include "frame/textop.h"
#include "frame/textutil.h"
#include "genomic/genomic.h"
#include "genomic/genomic_nrm_detail.h"
#include "genomic/genomic_relationship.h"
#include "genomic/genomic_steps.h"
#include "pedigree/pedigree.h"

namespace genomic {

namespace {

int nanim() { return static_cast<int>(state().ped.rows()); }

std::vector<int> genotyped_animals(const Vec<int>& genid) {
  return std::vector<int>(genid.begin(), genid.end());
}

// The ancestor-extraction line: "    Extracting subset of: m pedigrees from:
// n", the elapsed-time text and the seconds in 10 columns with 4 decimals.
void extraction_line(int m, int n, const char* time_text, float secs) {
  std::string t = "    Extracting subset of: " + std::to_string(m) + " pedigrees from: " + std::to_string(n) + time_text;
  layout::put_f(t, static_cast<double>(secs), 10, 4);
  runtime::out_line(t);
}

// Original identifiers (column 10 of the renumbered pedigree) of the animals
// wanted, from the identifiers already read or from the pedigree file; an
// animal without one (a file of fewer columns) is named by its number only.
std::map<int, std::string> original_ids(const State& s, const std::set<int>& wanted) {
  std::map<int, std::string> id;
  if (s.origid.size() == s.ped.rows()) {
    for (int a : wanted) id[a] = std::string(textutil::rtrim(s.origid(a)));
    return id;
  }
  if (s.pedunit == 0 || !units::unit(s.pedunit).is_open()) return id;
  return pedigree::original_ids(units::unit(s.pedunit), wanted);
}

// The stop of an animal that the numbering parents first could not place:
// the animal with its pedigree row and the message, then the animal and the
// pedigree loops among the animals marked, each animal by its original
// identifier and its number, so that the loop itself is named and not only
// an animal below it.
[[noreturn]] void loop_stop(const State& s, int a, const std::vector<char>& mark) {
  std::string t = free_line(a, s.ped(a, 1), s.ped(a, 2), s.ped(a, 3), s.ped(a, 4),
                            "Animal not renumber, possible loop,Check pedigree!!") +
                  "\n";
  const detail::Parents p = detail::parents_of(s.ped);
  const pedigree::Loops found = pedigree::find_loops(p.sire, p.dam, 10, mark);
  std::set<int> wanted{a};
  bool in_loop = false;
  for (const auto& loop : found.loops) {
    wanted.insert(loop.begin(), loop.end());
    in_loop = in_loop || std::find(loop.begin(), loop.end(), a) != loop.end();
  }
  const std::map<int, std::string> id = original_ids(s, wanted);
  auto name = [&](int b) { return pedigree::id_and_number(id, b); };
  std::string file;
  if (s.pedunit != 0 && units::unit(s.pedunit).is_open())
    file = " of pedigree file \"" + units::unit(s.pedunit).name() + "\"";
  t += " Animal " + name(a) + file + (in_loop ? " is in a pedigree loop" : " descends from a pedigree loop") +
       ", an animal that is its own ancestor" + (id.empty() ? "" : " (original identifier and number)") + ":\n";
  t += pedigree::loop_lines(found, name);
  runtime::stop_text(t);
}

// The marks of the genotyped animals and their ancestors (traced at msg >
// 150), with the numbering parents first that tells whether a loop lies
// among them: every marked animal of a loop, or below one, is left
// unnumbered there.
struct Marked {
  std::vector<char> mark;
  std::vector<int> first;  // parents-first number of each marked animal
  int m = 0;
};
Marked mark_genotyped(const State& s, const detail::Parents& p) {
  if (s.msg > 150)
    for (i64 i = 1; i <= s.genid.size(); ++i) say("Getting ancestors for GenId(i)", i, s.genid(i));
  Marked r;
  r.mark = pedigree::mark_ancestors(p.sire, p.dam, genotyped_animals(s.genid));
  for (int a = 1; a <= nanim(); ++a) r.m += r.mark[static_cast<std::size_t>(a)];
  pedigree::number_parents_first(p.sire, p.dam, r.first, r.mark);
  return r;
}

void allocate(reduced_pedigree& rec, int m, i64 ngen) {
  rec.n = m;
  rec.ped.resize(m, 4, 0);
  rec.f.assign(static_cast<std::size_t>(m) + 1, 0.0);
  rec.oldid.resize(m, 0);
  rec.genid.resize(ngen, 0);
}

// Places animal a of State::ped as number v of rec; the parents must have
// their numbers already.
void place(const State& s, reduced_pedigree& rec, const std::vector<int>& number, int a, int v) {
  rec.oldid(v) = a;
  rec.ped(v, 1) = v;
  for (int col = 2; col <= 3; ++col) {
    const int p = s.ped(a, col);
    if (p == 0) continue;
    const int np = number[static_cast<std::size_t>(p)];
    if (np <= 0) stop("error parent not renumber", "- animal", a, "parent", p);
    rec.ped(v, col) = np;
  }
  const int g = s.ped(a, 4);
  if (g != 0) {
    if (g < 1 || g > rec.genid.size()) stop("Genotyped row", g, "of animal", a, "outside 1 to", rec.genid.size());
    rec.genid(g) = v;
  }
  if (s.msg > 150) say("id, newid", a, v);
}

void trace_genid(const State& s, const reduced_pedigree& rec) {
  if (s.msg > 150)
    for (i64 i = 1; i <= s.genid.size(); ++i) say("genId(i) redped%genid(i)", s.genid(i), rec.genid(i));
}

void check_genid(const State& s, const reduced_pedigree& rec) {
  for (i64 i = 1; i <= s.genid.size(); ++i)
    if (rec.genid(i) == 0)
      stop("Genotyped row", i, "animal", s.genid(i),
           "has no place in the reduced pedigree: the animal is outside the pedigree, listed twice, or its "
           "pedigree row does not name this genotyped row");
}

}  // namespace

void extped(reduced_pedigree& rec) {
  const State& s = state();
  const int n = nanim();
  const float t0 = seconds();
  const detail::Parents p = detail::parents_of(s.ped);
  const Marked mk = mark_genotyped(s, p);
  for (int a = 1; a <= n; ++a)
    if (mk.mark[static_cast<std::size_t>(a)] && mk.first[static_cast<std::size_t>(a)] == pedigree::unnumbered)
      loop_stop(s, a, mk.mark);
  allocate(rec, mk.m, s.ngen);
  std::vector<int> number(static_cast<std::size_t>(n) + 1, 0);
  int v = 0;
  for (int a = 1; a <= n; ++a) {
    if (!mk.mark[static_cast<std::size_t>(a)]) continue;
    number[static_cast<std::size_t>(a)] = ++v;
    place(s, rec, number, a, v);
  }
  trace_genid(s, rec);
  check_genid(s, rec);
  extraction_line(mk.m, n, " ...elapsed time: ", seconds() - t0);
}

void extped2(reduced_pedigree& rec) {
  const State& s = state();
  const int n = nanim();
  const float t0 = seconds();
  const detail::Parents p = detail::parents_of(s.ped);
  const Marked mk = mark_genotyped(s, p);
  allocate(rec, mk.m, s.ngen);
  if (s.msg > 0) say("   Renumber parents first !!");
  for (int a = 1; a <= n; ++a) {
    if (!mk.mark[static_cast<std::size_t>(a)]) continue;
    const int v = mk.first[static_cast<std::size_t>(a)];
    if (v == pedigree::unnumbered) loop_stop(s, a, mk.mark);
  }
  for (int a = 1; a <= n; ++a)
    if (mk.mark[static_cast<std::size_t>(a)]) place(s, rec, mk.first, a, mk.first[static_cast<std::size_t>(a)]);
  trace_genid(s, rec);
  check_genid(s, rec);
  extraction_line(mk.m, n, " elapsed time: ", seconds() - t0);
}

void createa22recursive(sparsem::densem& a) {
  State& s = state();
  const detail::Parents p = detail::parents_of(s.ped);
  pedigree::require_parents_first(p.sire, p.dam, "A22 by recursion");
  setup_f();
  sparsem::zero_densem(a, s.ngen);
  const float t0 = seconds();
  for (i64 i = 1; i <= s.ngen; ++i)
    for (i64 j = 1; j <= s.ngen; ++j) a.x(i, j) = cffa(s.genid(i), s.genid(j));
  say("   Calculating A22 recursive Matrix...elapsed time", seconds() - t0);
}

void createa22colleau(sparsem::densem& a) {
  State& s = state();
  const int old = s.msg;
  set_msg(0);
  say(s.ngen);
  sparsem::zero_densem(a, s.ngen);
  const float t0 = seconds();
  const detail::Parents p = detail::parents_of(s.ped);
  if (s.f.size() != p.sire.size()) stop("NRM_times_w8: size of F not match pedigree", static_cast<i64>(s.f.size()), nanim());
  pedigree::relationship_block(p.sire, p.dam, s.f, genotyped_animals(s.genid), a.x, 0,
                               detail::tenths(s.ngen, " at"));
  say("   Calculating A22 Matrix by Colleau ...elapsed time", seconds() - t0);
  set_msg(old);
}

namespace {

// A22 on the genotyped animals and their ancestors, extracted in pedigree
// order or parents first.
void colleau_reduced(sparsem::densem& a, bool parents_first) {
  State& s = state();
  reduced_pedigree rec;
  if (parents_first)
    extped2(rec);
  else
    extped(rec);
  meuw2(rec);
  if (s.msg > 150)
    for (int v = 1; v <= rec.n; ++v)
      say(rec.oldid(v), rec.f[static_cast<std::size_t>(v)], v, rec.ped(v, 2), rec.ped(v, 3));
  sparsem::zero_densem(a, s.ngen);
  const float t0 = seconds();
  const detail::Parents p = detail::parents_of(rec.ped);
  pedigree::relationship_block(p.sire, p.dam, rec.f, genotyped_animals(rec.genid), a.x);
  say("   Calculating A22 Matrix by Colleau ...elapsed time", seconds() - t0);
}

}  // namespace

void createa22colleau2(sparsem::densem& a) { colleau_reduced(a, state().opa22.which != 3); }

void createa22(int which) {
  State& s = state();
  switch (which) {
    case 1:
      createa22recursive(s.a22);
      break;
    case 2: {
      Vec<int> sv(nanim()), dv(nanim());
      for (int k = 1; k <= nanim(); ++k) {
        sv(k) = s.ped(k, 2);
        dv(k) = s.ped(k, 3);
      }
      meuw(sv, dv);
      createa22colleau(s.a22);
      break;
    }
    case 3:
    case 4:
      colleau_reduced(s.a22, which == 4);
      break;
    default:
      return;
  }
  s.f.assign(static_cast<std::size_t>(nanim()) + 1, 0.0);
}

}  // namespace genomic
