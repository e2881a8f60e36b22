// The report of the genomic options in force.
#include <string>

#include "frame/layout.h"
#include "genomic/genomic.h"
#include "genomic/genomic_format.h"

namespace genomic {

namespace {

using fmt::fixed;

std::string flag(bool b) { return b ? "T" : "F"; }


}  // namespace

// Prints one option record as a block of heading and values. Make and read are tested in turn, so
// a record with both set shows "Read".
void curr_op_item(const matrix_option& op) {
  std::string mode = "None";
  if (op.make) mode = "Make";
  if (op.read) mode = "Read";
  std::string method = " ";
  // With neither action set, the method stays one blank, which keeps the later columns in place
  // and hides a number that is not in use.
  if (mode != "None") {
    method.clear();
    layout::put_i(method, op.which, 1);  // a method outside 0..9 shows "*"
  }
  runtime::out_line("");
  say(op.description);
  say("  Make/Read   Which  Save Test File       StorageType");
  say("     " + mode + "        " + method + "    " + flag(op.save) + "   " + flag(op.test) + "  " + op.file +
      "  " + op.storage);
}

// setup_genomic calls this only when msg is above 0, after get_ped and before any matrix is built.
void current_options() {
  const State& s = state();
  runtime::out_line("");
  say("Current OPTIONS ");
  const matrix_option* records[] = {&s.opg, &s.opa22, &s.opgi, &s.opa22i, &s.opgma22, &s.opgima22i};
  for (const matrix_option* r : records) {
    curr_op_item(*r);
    // The item is printed before its storage is tested, so the report ends with the refused
    // record. G itself is exempt from the test.
    if (r != &s.opg && r->storage != "densem")
      stop("Wrong Type: ", r->description, " ", r->file, " ", r->storage);
  }
  // Pads a local copy, leaving the name in State untouched; a name of 100 characters or more is
  // printed whole.
  std::string freqfile = s.freqfile;
  if (freqfile.size() < 100) freqfile.append(100 - freqfile.size(), ' ');
  runtime::out_line("");
  runtime::out_line(" Other options");
  runtime::out_line("    Allele Frequency file:    " + freqfile);
  runtime::out_line("    Center Allele Frequency:  " + std::to_string(s.whichfreq));
  runtime::out_line("    Scale  Allele Frequency:  " + std::to_string(s.whichfreqscale));
  runtime::out_line("    Scale  Method:            " + std::to_string(s.whichscale));
  runtime::out_line("    Regression G on A:        " + std::string(6, ' ') + flag(s.lreggona));
  runtime::out_line("    Tuned G Method:          " + std::to_string(s.whichtunedg));
  runtime::out_line(" ");
  runtime::out_line("    Creation of GimA22i ");
  // Gamma goes on the diagonal only, delta on every element. With alpha 0.95, beta 0.05 and gamma
  // and delta 0, elements 1.02 of G and 1.00 of A22 blend to 1.019 before inversion.
  runtime::out_line("       tau inv(alpha G + beta A22 + gamma I + delta) - omega inv(A22)");
  runtime::out_line("             alpha,beta     " + fixed(s.walpha, 8, 3) + fixed(s.wbeta, 8, 3));
  runtime::out_line("             gamma,delta    " + fixed(s.wgamma, 8, 3) + fixed(s.wdelta, 8, 3));
  runtime::out_line("             tau,omega      " + fixed(s.wtau, 8, 3) + fixed(s.womega, 8, 3));
  runtime::out_line("");
}

}  // namespace genomic
