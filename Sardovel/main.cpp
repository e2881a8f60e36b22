// Sardovel: genomic preprocessor.
#include "frame/runtime.h"
#include "sardovel.h"

int main() { return runtime::run_program(Sardovel::run); }
