// The run of Calistrom from the command line to the mating lists.
#include <string>
#include <vector>

#include "calistrom.h"
#include "records/cmdarg.h"
#include "frame/outfile.h"
#include "frame/runtime.h"
#include "frame/units.h"

namespace Calistrom {

namespace {

const char* const option_names[] = {"--pedfile", "--yob",  "--help",  "--method", "--sfile",  "--dfile",
                                    "--allped",  "--fmt",  "--ngen",  "--mngen",  "--niter",  "--noallped"};

}  // namespace

// The run on the thread that calls it: the recursion of the relationship
// coefficients keeps its pending pairs in the heap (size_recursion), so no
// depth of pedigree needs a large stack or a thread of its own.
void run(const std::vector<std::string>& args) {
  // The set that the run takes below is given back at its end, however it
  // ends.
  const outfile::SetScope set;
  State& st = state();
  st.reset();
  const std::string unk = unknown_id();
  const std::string codes[4] = {unk, "0" + std::string(idlen - 1, ' '), std::string(idlen - 1, ' ') + "0",
                                std::string(idlen, '0')};
  hash_db::init(st.db);
  hash_db::add_field(st.db, "animID", "char", idlen);
  hash_db::add_field(st.db, "sireID", "char", idlen);
  hash_db::add_field(st.db, "damID", "char", idlen);
  hash_db::add_field(st.db, "ren", "int");
  hash_db::add_field(st.db, "stat", "int");
  hash_db::add_field(st.db, "yob", "int");
  hash_db::add_field(st.db, "upg", "int");
  hash_db::add_field(st.db, "mate", "int");
  hash_db::set_index(st.db, "animID");

  cmdarg::set_command_line(args);
  for (const char* name : option_names) cmdarg::addcmdarg(name, cmdarg::state().myarg);
  cmdarg::chkcmdarg(cmdarg::state().myarg);
  defaults_and_checks(st, args);
  const Settings& s = st.set;

  readlineped_announce(st);
  runtime::out_line("");
  runtime::out_line(" Maximum length for alphanumeric fields: " + std::to_string(idlen));
  runtime::out_line(" Codes for missing parents:");
  for (const std::string& c : codes) runtime::out_line("    \"" + c + "\"");
  runtime::out_line("");
  runtime::out_line(std::string(" Ordering will be performed by: ") +
                    (!s.lml && s.lyob ? "Year of Birth" : "Parents with relationships first"));

  st.solname = s.arch + ".solinb";
  st.avgname = s.arch + ".inbavgs";
  // The names the run writes are checked before its work, and the set
  // beside the pedigree file is the run's from here on (a second Calistrom
  // on that pedigree stops here, naming this one).
  std::vector<std::string> written;
  if (s.inball) written.push_back(st.solname);
  if (s.lyob) written.push_back(st.avgname);
  outfile::check_final_names(written);
  {
    const std::size_t slash = s.arch.rfind('/');
    outfile::hold_set(slash == std::string::npos ? "." : slash == 0 ? "/" : s.arch.substr(0, slash),
                      (slash == std::string::npos ? s.arch : s.arch.substr(slash + 1)) + ".calistrom");
  }
  load_pedigree(st);
  if (s.mating) read_mating_lists(st);

  layout_groups(st);
  st.ped.assign(static_cast<std::size_t>(st.nanim) + 1, PedEntry{});
  preren(st);
  assign_group_codes(st);

  // The input has gone through its checks: the result files open now. They
  // are one set: each is completed under its temporary name as soon as it
  // is whole, and all take their names together at the end of a run that
  // went through, with the stopping signals held off, so that a run that
  // stops anywhere leaves every file of an earlier run as it was, never a
  // new ".inbavgs" beside an earlier ".solinb".
  outfile::Group results;
  if (s.lyob) units::open_unit(units::unit_average_inbreeding, st.avgname, "w");

  st.f.assign(static_cast<std::size_t>(st.nanim) + 1, -1.0f);
  if (s.inball) {
    if (s.lml)
      meuw(st);
    else
      recursive_rounds(st);
    write_solinb(st);
  }
  units::close_unit(units::unit_average_inbreeding);
  if (s.mating) mating_lists(st);
  units::close_unit(units::unit_mating_list);
  units::close_unit(units::unit_mating_list_csv);

  // The removal of a file of an earlier run under a name that this run
  // leaves unwritten (it would look like a result of this one) is part of
  // the commit, after its renames and under their Hold.
  if (!s.inball) results.remove_earlier(st.solname);
  if (!s.lyob) results.remove_earlier(st.avgname);
  results.commit();
}

}  // namespace Calistrom
