// The run of Calistrom from the command line to the mating lists.
#include <pthread.h>

#include <exception>
#include <string>
#include <vector>

#include "calistrom.h"
#include "records/cmdarg.h"
#include "frame/runtime.h"

namespace Calistrom {

namespace {

const char* const option_names[] = {"--pedfile", "--yob",  "--help",  "--method", "--sfile",  "--dfile",
                                    "--allped",  "--fmt",  "--ngen",  "--mngen",  "--niter",  "--noallped"};

void run_body(const std::vector<std::string>& args) {
  State st;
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
  if (s.lyob) {
    st.avgname = s.arch + ".inbavgs";
    runtime::open_unit(runtime::unit_average_inbreeding, st.avgname, "w");
  }
  load_pedigree(st);
  if (s.mating) read_mating_lists(st);

  layout_groups(st);
  st.ped.assign(static_cast<std::size_t>(st.nanim) + 1, PedEntry{});
  preren(st);
  assign_group_codes(st);

  st.f.assign(static_cast<std::size_t>(st.nanim) + 1, -1.0f);
  if (s.inball) {
    if (s.lml)
      meuw(st);
    else
      recursive_rounds(st);
    write_solinb(st);
  }
  if (s.mating) mating_lists(st);
  if (s.lyob) runtime::close_unit(runtime::unit_average_inbreeding);
}

struct Job {
  const std::vector<std::string>* args;
  std::exception_ptr error;
};

void* job_main(void* p) {
  Job* job = static_cast<Job*>(p);
  try {
    run_body(*job->args);
  } catch (...) {
    job->error = std::current_exception();
  }
  return nullptr;
}

}  // namespace

// The recursive coefficient of relationship goes as deep as the pedigree
// has generations: the run gets a thread with a stack of 2 GB of address
// space (pages are only committed as they are used).
void run(const std::vector<std::string>& args) {
  Job job{&args, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t(2) << 30);
  pthread_t th;
  if (pthread_create(&th, &attr, job_main, &job) != 0) {
    pthread_attr_destroy(&attr);
    run_body(args);
    return;
  }
  pthread_attr_destroy(&attr);
  pthread_join(th, nullptr);
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace Calistrom
