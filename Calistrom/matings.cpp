// Mating lists: the inbreeding (in percent) of the offspring of every sire
// of the sire list with every dam of the dam list, the least inbreeding
// sire of each dam, a summary per sire and the relationships among sires.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "calistrom.h"
#include "records/csv_file.h"
#include "frame/layout.h"
#include "frame/runtime.h"
#include "frame/units.h"
#include "frame/textutil.h"

namespace Calistrom {

namespace {

std::string right20(const std::string& s) {
  std::string t(textutil::rtrim(s));
  if (t.size() < 20) return std::string(20 - t.size(), ' ') + t;
  return t.substr(0, 20);
}

// File name without its folders: the output goes to the working directory.
std::string base_name(const std::string& path) {
  const std::string name(textutil::rtrim(path));
  std::string b = std::filesystem::path(name).filename().string();
  return b.empty() ? name : b;
}

}  // namespace

void mating_lists(State& st) {
  hash_db::db_hash& db = st.db;
  f_to_animal_order(st);
  // Every coefficient of a pair is kept once computed: the values are those
  // of the plain recursion, which on a deep pedigree would recompute the
  // same pairs exponentially often across the sires and dams.
  reset_memo(st);
  size_recursion(st);
  std::vector<int> asire, adam;
  std::vector<std::string> txtsire, txtdam;
  std::vector<char> ldam;
  std::string id;
  std::int32_t ren = 0, mate = 0;
  for (bool ok = hash_db::move_rec(db, "first"); ok; ok = hash_db::move_rec(db, "next")) {
    hash_db::get_el_int(db, "ren", ren);
    hash_db::get_el_int(db, "mate", mate);
    if (st.f[static_cast<std::size_t>(ren)] == -1.0f) {
      float v = inbrec_m(st, ren);
      st.f[static_cast<std::size_t>(ren)] = v;
    }
    if (mate == 1 || mate == 2) hash_db::get_el_char(db, "animID", id, idlen);
    if (mate == 1) {
      asire.push_back(ren);
      txtsire.push_back(id);
    } else if (mate == 2) {
      adam.push_back(ren);
      txtdam.push_back(id);
      const PedEntry& e = st.ped[static_cast<std::size_t>(ren)];
      ldam.push_back(e.s != 0 || e.d != 0);
    }
  }
  const std::size_t ns = asire.size(), nd = adam.size();
  // mates(i, j), sire i, dam j, stored dam by dam.
  std::vector<float> mates(ns * nd);
  // Sire by sire; between sires the kept pairs are emptied once the table
  // has reached 2^24 slots and is half way to growing again, so that pairs
  // shared by several sires are reused while the memory stays bounded.
  for (std::size_t i = 0; i < ns; ++i) {
    if (i > 0) trim_memo(st);
    for (std::size_t j = 0; j < nd; ++j) mates[j * ns + i] = 0.5f * cffam(st, asire[i], adam[j]);
  }
  for (float& m : mates) m *= 100.0f;

  const std::string name = base_name(st.set.sirefile) + "_" + base_name(st.set.damfile) + ".matings";
  units::Unit& txt = units::open_unit(units::unit_mating_list, name, "w");
  units::Unit& csv = units::open_unit(units::unit_mating_list_csv, name + ".csv", "w");
  runtime::out_line("");
  runtime::out_line(" Sire with lower inbreeding coefficient (%) with each dam");
  runtime::out_line(" and inbreeding coeff (%) for each mating");
  runtime::out_line(" store in file: \"" + name + "\"");

  std::string line = right20("DamID") + " " + right20("SireId_MinInb") + " ";
  for (const std::string& t : txtsire) line += right20(t);
  txt.write_line(line);
  csv_file::csv_write_char(csv, "DamId", false);
  // The header record ends after its last field, like the data records.
  csv_file::csv_write_char(csv, "SireId_MinInb", ns == 0);
  if (ns > 0) csv_file::csv_write_char_1d(csv, txtsire, true);

  std::vector<float> col(ns);
  for (std::size_t j = 0; j < nd; ++j) {
    const float* m = &mates[j * ns];
    std::string best = "No pedigree in dam";
    if (ldam[j] && ns > 0) {
      std::size_t k = 0;
      for (std::size_t i = 1; i < ns; ++i)
        if (m[i] < m[k]) k = i;
      best = txtsire[k];
    }
    line = right20(txtdam[j]) + " " + right20(best) + " ";
    for (std::size_t i = 0; i < ns; ++i) layout::put_f(line, static_cast<double>(m[i]), 20, 3);
    txt.write_line(line);
    csv_file::csv_write_char(csv, textutil::rtrim(txtdam[j]), false);
    csv_file::csv_write_char(csv, textutil::rtrim(best), ns == 0);
    if (ns > 0) {
      col.assign(m, m + ns);
      csv_file::csv_write_real_1d(csv, col, true);
    }
  }
  // Both files are completed at the end of the run, with the other result
  // files.

  runtime::out_line("");
  runtime::out_line(" Average, min and max inbreeding coefficients (%) for mates of sires with all selected dams");
  for (std::size_t i = 0; i < ns; ++i) {
    float sum = 0.0f, mn = 0.0f, mx = 0.0f;
    for (std::size_t j = 0; j < nd; ++j) {
      float v = mates[j * ns + i];
      sum += v;
      if (j == 0 || v < mn) mn = v;
      if (j == 0 || v > mx) mx = v;
    }
    float avg = nd > 0 ? sum / static_cast<float>(nd) : 0.0f;
    line = "   " + std::to_string(i + 1) + " " + txtsire[i] + " ";
    layout::put_f(line, static_cast<double>(avg), 10, 3);
    layout::put_f(line, static_cast<double>(mn), 10, 3);
    layout::put_f(line, static_cast<double>(mx), 10, 3);
    runtime::out_line(line);
  }
  runtime::out_line("");
  runtime::out_line(" Coefficient of relationship between different sires, 1+F for the same sire");
  for (std::size_t i = 0; i < ns; ++i)
    for (std::size_t k = i; k < ns; ++k) {
      line = "   " + txtsire[i] + " " + txtsire[k] + " ";
      layout::put_f(line, static_cast<double>(cffam(st, asire[i], asire[k])), 10, 3);
      runtime::out_line(line);
    }
}

}  // namespace Calistrom
