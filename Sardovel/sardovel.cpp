#include "sardovel.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dense/textop_print.h"
#include "frame/parfile.h"
#include "frame/bigblock.h"
#include "frame/layout.h"
#include "frame/model.h"
#include "frame/outfile.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/threads.h"
#include "frame/units.h"
#include "frame/textop.h"
#include "genomic/genomic.h"
#include "genomic/genomic_inverse.h"
#include "pedigree/pedigree.h"

namespace Sardovel {

State& state() { return runtime::instance<State>(); }

void State::reset() { *this = State{}; }

namespace {

std::string trimmed(std::string t) {
  t.erase(t.find_last_not_of(' ') + 1);
  return t;
}

// The identifier of an animal of the pedigree; none for a number above its
// animals (an unknown parent group).
std::string original_id(std::int64_t a) {
  const Vec<std::string>& id = genomic::state().origid;
  return a >= 1 && a <= id.size() ? trimmed(id(a)) : std::string();
}

// The text of a run of slots: `size` bytes at p, room for `room`.
struct Text {
  char* p = nullptr;
  std::size_t size = 0, room = 0;
};

// The lines of slots from .. to - 1 (0-based) of the table: row, column and
// value, the rows and columns by number or by original identifier; free
// slots have no line. Returns the first slot whose value does not fit its
// field (the lines before it are in out), or to when every one does. The
// lines are formatted into a string of a few pages and moved into out as
// it fills (out's room is that of the longest line for every slot).
std::size_t format_slots(const hash::slot_table& tab, std::size_t from, std::size_t to, bool by_id, Text& out) {
  out.size = 0;
  constexpr std::size_t part_room = std::size_t{32} << 10;
  std::string part;
  part.reserve(part_room + 256);
  auto move_part = [&] {
    if (part.size() > out.room - out.size) throw std::logic_error("format_slots: a run's text past its room");
    std::memcpy(out.p + out.size, part.data(), part.size());
    out.size += part.size();
    part.clear();
  };
  for (std::size_t k = from; k < to; ++k) {
    const hash::slot& sl = tab[k];
    if (sl.row == 0) continue;
    const std::size_t start = part.size();
    if (by_id) {
      part += original_id(sl.row);
      part += ' ';
      part += original_id(sl.col);
      part += ' ';
    } else {
      // Numbers of ten million and more (8 digits) widen their fields by a
      // blank rather than run into each other.
      layout::widen_i(part, sl.row, 8);
      layout::widen_i(part, sl.col, 8);
    }
    if (!layout::fit_f(part, sl.value, 30, 18)) {
      part.resize(start);
      move_part();
      return k;
    }
    part += '\n';
    if (part.size() >= part_room) move_part();
  }
  move_part();
  return to;
}

// The room of the longest line of a slot of h: two fields of the row and
// column numbers (8 wide, or a blank and the digits of the largest number,
// the order of h), or the two longest identifiers and a blank after each;
// the value's field of 30 and the line end.
std::size_t line_room(const sparsem::sparse_hashm& h, bool by_id) {
  std::size_t ids = 0;
  if (by_id) {
    for (std::int64_t a = 1; a <= h.n; ++a) ids = std::max(ids, original_id(a).size());
    ids = 2 * (ids + 1);
  } else {
    ids = 2 * std::max<std::size_t>(8, std::to_string(std::max<std::int64_t>(h.n, 1)).size() + 1);
  }
  return ids + 30 + 1;
}

// Stops the run for the line of a slot whose value does not fit.
[[noreturn]] void stop_slot(const hash::slot& sl, const layout::Fields& file) {
  file.stop("row " + std::to_string(sl.row) + ", column " + std::to_string(sl.col), sl.value, 30, 18);
}

// One triangle of the hash matrix in slot order. A table of the H-inverse
// holds tens of millions of elements, whose exact decimal forms cost far
// more than writing them: runs of slots are formatted on the usable
// processors at once, and while one round of runs is written out in slot
// order the next round is being formatted. before_close, when given, runs
// once every line is out, before the file is completed. A value that does
// not fit its field stops the run before the file is completed, naming the
// row, the column and the value.
void write_matrix(const sparsem::sparse_hashm& h, int unit, const std::string& file, bool by_id,
                  void (*before_close)() = nullptr) {
  units::Unit& u = units::open_unit(unit, file, "w");
  const hash::slot_table& tab = h.x();  // the waiting additions applied once, before any thread reads
  const std::size_t nel = tab.size();
  constexpr std::size_t run = std::size_t{1} << 17;
  // The text of a run, held by each worker twice (the round written and
  // the next one), in strings of the longest line's room for every slot:
  // so the workers are as many as their texts leave room for under a
  // memory limit (threads::team_fit).
  const std::size_t run_text = std::min(run, nel) * line_room(h, by_id);
  const std::size_t workers = static_cast<std::size_t>(threads::team_fit(
      static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(machine::usable_cpus()), (nel + run - 1) / run)),
      static_cast<std::int64_t>(2 * run_text)));
  const std::size_t round = run * workers;
  // The texts side by side in one block: a large one is made of the pages
  // of the matrices released before (bigblock), where strings of their own
  // were fresh mappings, faulted in page by page.
  bigblock::block<char> texts;
  texts.allocate_kept(2 * workers * run_text);
  std::vector<Text> cur(workers), next(workers);
  for (std::size_t t = 0; t < workers; ++t) {
    cur[t] = {texts.get() + 2 * t * run_text, 0, run_text};
    next[t] = {texts.get() + (2 * t + 1) * run_text, 0, run_text};
  }
  std::vector<std::size_t> unfit(workers);  // per run: its first slot that does not fit, or nel
  // Formats the round of slots from k0 into text, each run on a thread of
  // its own (on the calling one when there is one run, or when no other
  // thread can be started). Returns the first slot of the round whose line
  // does not fit, or nel.
  auto format_round = [&](std::size_t k0, std::vector<Text>& text) {
    threads::run_threads(static_cast<int>(workers), [&, k0](int i) {
      const auto t = static_cast<std::size_t>(i);
      const std::size_t from = std::min(nel, k0 + t * run), to = std::min(nel, from + run);
      // Formatted into a Text of this thread's own (copied in and back): the
      // texts of one round lie side by side, and a length updated at every
      // line would bounce their lines between processors.
      Text mine = text[t];
      const std::size_t bad = format_slots(tab, from, to, by_id, mine);
      text[t] = mine;
      unfit[t] = bad < to ? bad : nel;
    });
    return *std::min_element(unfit.begin(), unfit.end());
  };
  // A line that does not fit stops the run before its round is written (the
  // first such slot, whichever thread met it); the stop says what that
  // leaves of the file.
  const layout::Fields fields(*u.output());
  auto check = [&](std::size_t bad) {
    if (bad < nel) stop_slot(tab[bad], fields);
  };
  check(format_round(0, cur));
  for (std::size_t k0 = 0; k0 < nel; k0 += round) {
    // The next round is formatted beside the writing of this one, from a
    // thread of its own; without one (or with one run a round) it is
    // formatted here first.
    threads::Thread ahead;
    std::exception_ptr ahead_stop;
    std::size_t ahead_unfit = nel;
    if (k0 + round < nel) {
      auto format_next = [&, k0] {
        try {
          ahead_unfit = format_round(k0 + round, next);
        } catch (...) {
          ahead_stop = std::current_exception();
        }
      };
      if (workers == 1)
        format_next();
      else
        ahead = threads::start_or_run(format_next);
    }
    try {
      for (const Text& t : cur) u.write(std::string_view(t.p, t.size));
    } catch (...) {
      if (ahead.joinable()) ahead.join();  // no thread is left running on a stop
      throw;
    }
    if (ahead.joinable()) ahead.join();
    if (ahead_stop) std::rethrow_exception(ahead_stop);
    check(ahead_unfit);
    std::swap(cur, next);
  }
  if (before_close) before_close();
  units::close_unit(unit);
}

}  // namespace

void createhinv() {
  State& st = state();
  genomic::State& g = genomic::state();
  const model::State& md = model::state();
  bool added = false;
  for (int e = 1; e <= md.neff; ++e) {
    const int type = md.randomtype(e);
    if (type == 1 || type == 2 || type == 7 || type == 8 || type == 9) continue;
    if (type < 3 || type > 6) {
      genomic::say("unimplemented random type", type);
      continue;
    }
    sparsem::sparse_hashm& h = st.ainv[static_cast<std::size_t>(e - 1)];
    int& nped = st.nped[static_cast<std::size_t>(e - 1)];
    nped = pedigree::ainv_from_file(units::unit(e + 50), e, type, h);
    genomic::say(" read ", nped, " additive pedigrees");
    if (nped == 0) {
      // The one stop that keeps the run's files: at an effect's empty
      // pedigree file every file made before it (the matrices of the
      // genotyped animals, those still written behind completed first, and
      // the A- and H-inverses of the effects before it) takes its name, and
      // the run stops; the earlier run's files of the others stay.
      genomic::finish_saves();
      if (outfile::Group* results = outfile::state().group) results->commit();
      genomic::stop("Additive pedigree file for effect ", e, " empty");
    }
    if (g.saveainv) write_matrix(h, e + 1000, "Ainv.txt", false);
    if (g.saveainvorig) write_matrix(h, e + 1000, "AinvOrig.txt", true);
    if (g.whichh != 3 || added) continue;
    genomic::add_genomic_block(e, h);
    // The GimA22i file, still being written behind, is completed before
    // the H-inverse's, while those are formatted and written.
    if (g.savehinv) write_matrix(h, e + 1000, "Hinv.txt", false, genomic::finish_saves);
    if (g.savehinvorig) write_matrix(h, e + 1000, "HinvOrig.txt", true, genomic::finish_saves);
    genomic::finish_saves();
    added = true;
  }
}

void run() {
  // Every file the run writes (the matrices of the genotyped animals and
  // their inverses, the A- and H-inverses, the reports of the quality
  // control) is completed under its temporary name and takes its name at
  // the end, all of them renamed together with the stopping signals held
  // off: a run that stops on the way (an error, a signal) leaves every file
  // of the earlier run as it was, never a new "Hinv.txt" beside an earlier
  // "GimA22i" or "freqdata.count", except at an effect's empty pedigree
  // file, where the files made before it take their names (createhinv).
  // The frequency file may be this run's "freqdata.count": it is read from
  // its temporary (frequency_stage). Only the plot's data and script, which
  // the plotting program reads while the run goes on, take their names at
  // once (histogram). The set is the run's from the parameter file on
  // (".sardovel.lock"): a second Sardovel in the folder stops there,
  // naming this one.
  const outfile::SetScope set;
  outfile::Group results;
  // run_program has set the floating-point mode.
  parfile::read_parameters();
  outfile::hold_set(".", "sardovel");
  runtime::out_line("");
  textop::print_parameters("Sardovel 1.6");

  State& st = state();
  st.ainv.assign(static_cast<std::size_t>(model::state().neff), sparsem::sparse_hashm{});
  for (sparsem::sparse_hashm& h : st.ainv) sparsem::init_sparse_hashm(h);
  st.nped.assign(static_cast<std::size_t>(model::state().neff), 0);

  // The matrices of the genotyped animals come and go through the run, and
  // the hash tables of the H-inverse take the room of those released before
  // it: their pages are kept for the next ones rather than handed back to
  // the system and faulted in afresh.
  bigblock::state().keep = true;

  genomic::State& g = genomic::state();
  g.whichh = 0;
  g.opgima22i.save = true;
  // GimA22i is only read from here on: its file is written while the
  // H-inverse is built.
  g.gima22i_behind = true;

  int n = -1;
  textop::getoption("SNP_file", n);
  if (n < 1) genomic::stop("SNP_file option not provided or file not specified !!!");

  genomic::defaults_and_checks_gs();

  bool done = false;
  for (int e = 1; e <= model::state().neff; ++e) {
    int type = model::state().randomtype(e);
    switch (type) {
      case 1: case 2: case 7: case 10:
        break;
      case 3: case 4: case 5: case 6:
        if (!done) {
          genomic::setup_genomic(e, e + 50);
          done = true;
        }
        break;
      default:
        genomic::say("unimplemented random type", type);
    }
  }

  // From here on only the matrices that go into the H-inverse are read: the
  // others are released first, and the hash tables of the H-inverse take
  // their room (four matrices of the genotyped animals are 3.2 GB at 10,000).
  sparsem::deall_densem(g.a22);
  sparsem::deall_densem(g.gma22);
  if (g.sameweights || g.whichh != 3) {
    sparsem::deall_densem(g.a22i);
    sparsem::deall_densem(g.gi);
  }
  if (!g.sameweights || g.whichh != 3) {
    genomic::finish_saves();
    sparsem::deall_densem(g.gima22i);
  }

  if (g.savehinv || g.savehinvorig || g.saveainv || g.saveainvorig) createhinv();
  genomic::finish_saves();
  // The files still open are complete too: they join the others.
  units::close_all_units();
  outfile::close_all();
  results.commit();
}

}  // namespace Sardovel
