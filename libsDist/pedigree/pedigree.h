// Pedigree module: the order and the inbreeding of a pedigree held in plain
// arrays. Animals are numbered 1..n; sire[a] and dam[a] are the numbers of
// the parents of animal a, 0 for an unknown parent; element 0 of every array
// stands for the unknown parent and is not read as an animal.
//
// Units: pedigree.cpp (parents-first numbering with loop detection, the
// loops themselves, the ancestors of a set of animals),
// pedigree_inbreeding.cpp (the method of Meuwissen and Luo),
// pedigree_nrm.cpp (products of the relationship matrix
// A with vectors by the indirect method of Colleau, and blocks of A),
// pedigree_ainv.cpp (the inverse of A by Henderson's rules, from pedigree
// lines or a whole pedigree file, which is checked for loops),
// pedigree_groups.cpp (the gene fractions of unknown parent groups).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/matrix.h"
#include "frame/units.h"

namespace runtime {
class Unit;
}
namespace sparsem {
class sparse_hashm;
}

namespace pedigree {

// Position of an animal that parents-first numbering could not place: it
// is in a pedigree loop or descends from one.
constexpr int unnumbered = -1;

// Numbers the animals parents first. position (resized to n + 1, n =
// sire.size() - 1) receives 1, 2, ... in the order of a depth-first walk:
// the roots are taken in increasing number, and an animal is numbered
// after the ancestry of its sire and then that of its dam, each not yet
// numbered ancestor right before its progeny. Every animal whose ancestry
// reaches a cycle keeps `unnumbered`. A parent number of 0 or below is an
// unknown parent.
//
// roots, when given (n + 1 flags), restricts the walk to the animals
// flagged and their ancestors: the others keep `unnumbered`. Returns the
// number of animals numbered.
//
// The walk keeps its own stack, so no depth of ancestry is too deep.
int number_parents_first(std::span<const int> sire, std::span<const int> dam, std::vector<int>& position,
                         std::span<const char> roots = {});

// The pedigree loops among the animals: animals each a parent of the next
// and the last a parent of the first, so that each is its own ancestor.
// Every knot of animals that are ancestors of one another shows at least
// one of its loops, up to `most` loops in all (more tells that the walk met
// further ones). Each loop lists exactly its animals, each a parent of the
// next, from its smallest number on. roots and the parent numbers are read
// as in number_parents_first: with roots only the loops among the animals
// flagged and their ancestors are sought. Iterative, so no depth of
// ancestry is too deep.
struct Loops {
  std::vector<std::vector<int>> loops;
  bool more = false;
};
Loops find_loops(std::span<const int> sire, std::span<const int> dam, std::size_t most = 10,
                 std::span<const char> roots = {});

// The lines that name the loops, each ended by '\n': one per loop,
// " pedigree loop of k animals, each a parent of the next: A -> B -> A"
// (one animal: " pedigree loop of 1 animal, its own parent: A -> A")
// with the names that name gives the animals' numbers (a loop of more than
// 50 animals shows its first 50 and the count of the others), and, when
// there were more loops, a last line that says so. relation names what
// each animal is of the next ("parent"; a sire model's pedigree links a
// sire to its sire and its maternal grandsire).
std::string loop_lines(const Loops& found, const std::function<std::string(int)>& name,
                       std::string_view relation = "parent");

// Original identifiers (column 10 of a renumbered pedigree file) of the
// animals wanted, from the first line of each (its column 1); an animal
// without one (a file of fewer columns) is left out. Reads u from its
// start.
std::map<int, std::string> original_ids(units::Unit& u, const std::set<int>& wanted);

// An animal as the loop lines name it: "CALF_M (8)" by its original
// identifier and its number, or "8" where id has none.
std::string id_and_number(const std::map<int, std::string>& id, int a);

// Inbreeding coefficients by the method of Meuwissen and Luo (1992) of a
// pedigree numbered parents first: every known parent has a smaller number
// than its progeny (the run stops naming the first animal for which this
// does not hold, or whose parent lies outside 0..n). sire and dam hold
// n + 1 elements. Returns f by animal number over 0..n, f[0] = 0.
//
// The coefficients are carried in double precision throughout; a caller
// that keeps single precision rounds each value once. With progress and at
// least 10 animals, a line " at", the percentage in 5 columns, "% - ", the
// count of finished animals in 10 columns and " animals" is printed each
// time another tenth (n / 10 animals) is finished.
std::vector<double> meuwissen_luo(std::span<const int> sire, std::span<const int> dam, bool progress = false);

// Flags (n + 1 elements, element 0 unused) the animals listed and all their
// ancestors. Iterative, so a pedigree loop or any depth of ancestry is
// harmless; numbers outside 1..n in the list are ignored. Parents must lie
// in 0..n.
std::vector<char> mark_ancestors(std::span<const int> sire, std::span<const int> dam,
                                 std::span<const int> animals);

// Stops naming the first animal of a pedigree that is not numbered parents
// first (a known parent with a number not below the animal's, or outside
// the pedigree). where opens the message.
void require_parents_first(std::span<const int> sire, std::span<const int> dam, const char* where);

// ---------------------------------------------------------------- unknown parent groups
//
// The gene fractions of unknown parent groups: row i of the result (m x
// groups, m = animals.size()) holds the share of each group in the genes of
// animals[i], w1 times the first parent's row plus w2 times the second's,
// where a parent that is a group (a number n + g above the n animals,
// g = 1..groups) gives that group's unit vector and an unknown parent (0)
// gives nothing. sire and dam hold n + 1 elements with the groups as read;
// w1 = w2 = 1/2 for an animal model (a sire model's sire and maternal
// grandsire weigh 1/2 and 1/4). With A* the relationship matrix of the
// animals with groups and Q all animals' rows, the vectors [Q g; g] span
// the directions the inverse of A* built by Henderson's rules with the
// groups as levels leaves without weight. Only the animals asked for and
// their ancestors are visited; one of them in a loop stops the run.
Mat<double> group_fractions(std::span<const int> sire, std::span<const int> dam, int groups,
                            std::span<const int> animals, double w1 = 0.5, double w2 = 0.5);

// ---------------------------------------------------------------- indirect products
//
// The additive relationship matrix is A = T D T' with T the path matrix of
// the pedigree and D the Mendelian sampling variances, so A x costs two
// passes over a pedigree numbered parents first (Colleau 2002): a backward
// pass q = T' x, progeny before parents, and a forward pass y = T D q. A is
// never formed.
//
// Vectors come in blocks of nvec side by side: element (a, v) of a block,
// animal a = 1..n and vector v = 1..nvec, is at index nvec * (a - 1) + v - 1.
// Every vector of a block gets the same operations in the same order as it
// would alone, so the results do not depend on the block size.
//
// d[a] = (2 + [sire unknown] + [dam unknown] - f(sire) - f(dam)) / 4 is the
// Mendelian sampling variance of animal a (f(0) = 0): 1 for a founder,
// 0.75 - f(p) / 4 with one known parent p.
std::vector<double> mendelian_variances(std::span<const int> sire, std::span<const int> dam,
                                        std::span<const double> f);

// y := (A (x) I_nvec) x for one block; sire, dam and f hold n + 1 elements
// (f(0) = 0), x and y hold nvec * n each. The pedigree must be numbered
// parents first (not checked here: callers check once). q is a work array
// that this call resizes.
void nrm_times(std::span<const int> sire, std::span<const int> dam, std::span<const double> f, int nvec,
               std::span<const double> x, std::span<double> y, std::vector<double>& q);

// The block of A among the animals listed: out (m x m, m = animals.size())
// gets in row i the product of A with the unit vector of animals[i], read
// at animals[0..m-1] (row i of the block as column animals[i] of A). The
// products run over blocks of columns per pass over the pedigree, and the
// blocks are shared out over threads (0: one per core the process may run
// on; fewer when their work arrays would pass 1 GB); the result is the
// same for any thread count. Only the animals up to the
// largest one listed are visited. The pedigree must be numbered parents
// first (checked); the animals listed must be distinct. progress, when
// given, is called after each block of columns with the number of columns
// done so far, one call at a time and with increasing numbers.
void relationship_block(std::span<const int> sire, std::span<const int> dam, std::span<const double> f,
                        std::span<const int> animals, Mat<double>& out, int threads = 0,
                        const std::function<void(i64)>& progress = {});

// ---------------------------------------------------------------- Henderson's rules
//
// The inverse of A is the sum over the pedigree lines of d w w', w holding
// the weights of the animal and its two parents (1, -1/2, -1/2) at their
// numbers, unknown parents (number 0) left out. The kind of line is given
// by the random type of the effect:
//   3 (animal): animal, sire, dam; d = 2, 4/3, 1 for 2, 1, 0 known parents;
//   4 (animal with unknown parent groups): animal, sire, dam, code;
//     d = 2, 4/3, 1, 0 for code 1, 2, 3, 4;
//   5 (unknown parent groups and inbreeding): animal, sire, dam, code;
//     d = code / 1000;
//   6 (sire model): sire, its sire, its maternal grandsire, with weight
//     -1/4 for the maternal grandsire; d = 16/11, 4/3, 16/15, 1 for both,
//     only the sire's sire, only the maternal grandsire, neither known.
// The fractions are single-precision values widened to double, as the
// coefficients have always been kept.

// Integers a pedigree line of the type holds: 4 for types 4 and 5, else 3.
int henderson_ints(int type);

// The factor d of a line of the type (3 to 6; other types are taken as 6)
// with parent numbers parent1, parent2 (0 unknown) and the fourth column
// code (read for types 4 and 5 only). No value for a code of type 4
// outside 1..4: the caller stops with its own message.
std::optional<double> henderson_factor(int type, long long parent1, long long parent2, long long code);

// Adds the contributions of one line, d w(i) w(j) at (id(i), id(j)) for
// every ordered pair of known ids (animal, parent1, parent2), into h: a
// matrix with upper storage keeps one of each symmetric pair. The numbers
// must lie in 0..n of h; checking them is the caller's business.
void add_henderson_line(int type, long long animal, long long parent1, long long parent2, double d,
                        sparsem::sparse_hashm& h);

// ---------------------------------------------------------------- parental dominance
//
// The inverse of the parental-dominance relationship structure (random
// type par_domin) takes, for each line, a coefficient by which of eight
// related subclasses are known: 1/(1 - m), m a fixed quadratic form in the
// weights of the known subclasses (1/2 for subclasses 1 to 4, -1/4 for 5
// to 8), and 0 where m is not below 0.9999 in single precision.

// The coefficient of every pattern: entry p + 1 for the bit pattern p
// (bit k - 1 set: subclass k known), 256 entries.
void creatres(Vec<double>& table);

// ---------------------------------------------------------------- pedigree files
//
// Lines of the relationship files of random effects (pedigrees, dominance
// pedigrees) are read in free format: fields are separated by blanks, tabs
// or commas, and fields after the integers a line must hold are not read.

// Stops with the message and, on a line of its own, the file and the line
// of u last read.
[[noreturn]] void stop_in_file(const units::Unit& u, const std::string& message);

// The first p.size() fields of a line of u as whole numbers (numtext's
// rule) into p; false, p unchanged, for a line without fields. A line with
// fewer fields, or a field that is not a whole number, stops the run.
bool line_integers(const units::Unit& u, std::string_view line, std::span<long long> p);

// Stops when a number of ids is below 0, or above the levels of effect e
// or, with group, of another effect of the random group e starts (an effect
// of 0 levels other than e is not compared): the number, " < 0 in column"
// or " > # animals", its column, `what` and the effect, then the file and
// the line.
void check_levels(const units::Unit& u, std::span<const long long> ids, int e, bool group, const char* what);

// What the file reader checks beyond the effect itself.
struct ainv_rules {
  // The numbers of a line must also lie within the levels of every other
  // effect of the random group the effect starts (an effect of 0 levels is
  // not compared), as the samplers require of a group sharing one pedigree;
  // otherwise they are compared with the effect's own levels only.
  bool group_levels = false;
};

// The A-inverse of effect e of the model, of random type 3 to 6 (which says
// what a line holds, above), from its pedigree file u read from its start:
// h is made an empty upper-stored matrix of the effect's levels and
// receives the contributions of every line. Returns the number of lines
// read; printing that count, and stopping on an empty file, is the
// caller's (each program in its own layout).
//
// A line without fields is passed over. Besides the stops of line_integers
// and check_levels (columns 1 to 3, " : effect="), the run stops, naming
// the file and the line, on an animal 0 and on a code of type 4 outside
// 1..4.
//
// After the last line the pedigree is checked for loops (an animal that is
// its own ancestor, its own parent included), since Henderson's rules
// build no inverse of a relationship matrix from such a pedigree: the
// parents of each animal are those of columns 2 and 3 of its line (of its
// last line, for an animal given twice), an unknown parent group (an id
// above the animals, without a line of its own) is a parent without
// parents. A loop stops the run with a line that names the file and the
// effect and one line per loop (loop_lines) naming its animals by their
// original identifier, column 10 of their line where it has one, and
// number (by number alone otherwise), the file being read again for the
// identifiers of those animals only. The check costs two integers per
// level; a pedigree whose every known parent is numbered below its
// progeny holds no loop and is not searched.
int ainv_from_file(units::Unit& u, int e, int type, sparsem::sparse_hashm& h, ainv_rules rules = {});

}  // namespace pedigree
