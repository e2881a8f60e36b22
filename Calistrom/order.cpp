// Pedigree array, parent checks and the order of the animals: by year of
// birth, or parents first with the animals of each pedigree loop found,
// reported and made founders.
#include <map>
#include <string>
#include <vector>

#include "calistrom.h"
#include "frame/layout.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/textutil.h"
#include "pedigree/pedigree.h"

namespace Calistrom {

namespace {

std::string g10_3(float v) {
  std::string s;
  layout::put_g(s, static_cast<double>(v), 10, 3);
  return s;
}

}  // namespace

void preren(State& st) {
  const Settings& s = st.set;
  hash_db::db_hash& db = st.db;
  const bool by_yob = !s.lml && s.lyob;
  const std::string unk = unknown_id();
  const int n = st.nanim;
  float t0 = machine::second();
  int processed = 0;

  // Parents first: the year as read (negative when estimated) is kept in
  // stat, the year becomes its absolute value.
  if (!by_yob) {
    std::int32_t y = 0;
    for (bool ok = hash_db::move_rec(db, "first"); ok; ok = hash_db::move_rec(db, "next")) {
      hash_db::get_el_int(db, "yob", y);
      hash_db::insert_el_int(db, "stat", y);
      hash_db::insert_el_int(db, "yob", y < 0 ? -y : y);
    }
  }

  std::string anim, sire, dam;
  std::int32_t ren = 0, yob = 0, pren = 0, pyob = 0;
  for (bool ok = hash_db::move_rec(db, "first"); ok; ok = hash_db::move_rec(db, "next")) {
    hash_db::get_el_char(db, "animID", anim, idlen);
    hash_db::get_el_char(db, "sireID", sire, idlen);
    hash_db::get_el_char(db, "damID", dam, idlen);
    hash_db::get_el_int(db, "ren", ren);
    hash_db::get_el_int(db, "yob", yob);
    if (yob < 0) yob = -yob;
    if (by_yob && yob == 0) {
      runtime::say("Some animal does not have YOB and can not be estimated", processed);
      runtime::stop("UPG method not suitable, run assuming no YOB");
    }
    int parent[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      const std::string& pid = k == 0 ? sire : dam;
      if (pid == unk) continue;
      if (!hash_db::find_index_char(db, pid)) runtime::stop(pid, k == 0 ? " Sire not found" : " Dam not found");
      hash_db::get_el_int(db, "ren", pren);
      hash_db::get_el_int(db, "yob", pyob);
      if (pyob < 0) pyob = -pyob;
      if (s.lyob && yob != 0 && pyob != 0 && yob - pyob <= s.mngen) {
        std::string line = " Animal: " + anim + " Born ";
        layout::put_i(line, yob, 10);
        line += k == 0 ? "  before Sire: " : "  before DAM: ";
        line += pid + " YOB ";
        layout::put_i(line, pyob, 10);
        runtime::out_line(line);
        hash_db::find_index_char(db, anim);
        hash_db::insert_el_char(db, k == 0 ? "sireID" : "damID", unk);
        continue;
      }
      parent[k] = pren;
    }
    PedEntry& e = st.ped[static_cast<std::size_t>(ren)];
    e.s = parent[0];
    e.d = parent[1];
    e.ord = by_yob ? yob : -1;
    if (s.lyob && yob != 0) e.grp = yob - (st.minyob - 1);
    ++processed;
    hash_db::find_index_char(db, anim);
  }
  float t1 = machine::second();
  runtime::out_line("");
  runtime::out_line(" Elapsed time after checks: " + g10_3(t1 - t0));
  if (by_yob) return;

  // The animals of each pedigree loop (an animal its own ancestor) are
  // found as the other programs find them and lose their parents; every
  // other animal, a descendant of a loop included, keeps its own and is
  // numbered after them. A knot of loops may show one loop a search, so the
  // search runs again until none is left.
  std::vector<int> sires(static_cast<std::size_t>(n) + 1, 0), dams(static_cast<std::size_t>(n) + 1, 0), position;
  for (int a = 1; a <= n; ++a) {
    sires[static_cast<std::size_t>(a)] = st.ped[static_cast<std::size_t>(a)].s;
    dams[static_cast<std::size_t>(a)] = st.ped[static_cast<std::size_t>(a)].d;
  }
  int numbered = pedigree::number_parents_first(sires, dams, position);
  std::vector<char> in_loop;
  pedigree::Loops named;  // the loops named on the output, at most ten
  int nloop = 0;
  while (numbered < n) {
    const pedigree::Loops found = pedigree::find_loops(sires, dams, static_cast<std::size_t>(n));
    if (found.loops.empty()) runtime::stop_text("Calistrom: animals left unnumbered outside any pedigree loop");
    in_loop.resize(static_cast<std::size_t>(n) + 1, 0);
    for (const std::vector<int>& loop : found.loops) {
      if (named.loops.size() < 10)
        named.loops.push_back(loop);
      else
        named.more = true;
      for (int a : loop) {
        if (in_loop[static_cast<std::size_t>(a)]) continue;
        in_loop[static_cast<std::size_t>(a)] = 1;
        sires[static_cast<std::size_t>(a)] = 0;
        dams[static_cast<std::size_t>(a)] = 0;
        ++nloop;
      }
    }
    numbered = pedigree::number_parents_first(sires, dams, position);
  }
  for (int a = 1; a <= n; ++a) st.ped[static_cast<std::size_t>(a)].ord = position[static_cast<std::size_t>(a)];
  float t2 = machine::second();
  runtime::out_line("");
  runtime::out_line(" Elapsed time for renumber using Parent First: " + g10_3(t2 - t1));
  if (nloop == 0) return;

  // The loops by the animals' identifiers, then the row of each animal of a
  // loop; their parents are unknown from here on.
  std::map<int, std::string> id;
  for (bool ok = hash_db::move_rec(db, "first"); ok; ok = hash_db::move_rec(db, "next")) {
    hash_db::get_el_int(db, "ren", ren);
    if (!in_loop[static_cast<std::size_t>(ren)]) continue;
    hash_db::get_el_char(db, "animID", anim, idlen);
    id[ren] = std::string(textutil::rtrim(anim));
  }
  const std::string head = " Animals with \"loops\" in pedigree: ";
  runtime::out_line("");
  runtime::out_line(head + std::to_string(nloop));
  std::string lines = pedigree::loop_lines(named, [&](int a) { return id[a]; });
  lines.pop_back();
  runtime::out_line(lines);
  int treated = 0;
  for (bool ok = hash_db::move_rec(db, "first"); ok; ok = hash_db::move_rec(db, "next")) {
    hash_db::get_el_int(db, "ren", ren);
    if (!in_loop[static_cast<std::size_t>(ren)]) continue;
    PedEntry& e = st.ped[static_cast<std::size_t>(ren)];
    e.s = 0;
    e.d = 0;
    hash_db::print_entry(db);
    ++treated;
  }
  runtime::out_line(head + std::to_string(treated));
}

}  // namespace Calistrom
