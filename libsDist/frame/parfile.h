// The reader of the suite's parameter file: the prompt for its name, the
// model part (data file, traits, effects, the residual and the random
// groups with their types, files and (co)variances) parsed in its fixed
// order into module model, the relationship file of every random group
// that is not diagonal opened (units 50+k), and the parameter file kept
// open on unit 40 for the OPTION lookup (frame/textop).
#pragma once

namespace parfile {

// Prompts for the parameter file, parses its model part into module model,
// opens the relationship files (units 50+k) and keeps unit 40 open. A file
// whose first line holds a carriage return, a missing keyword, a field
// that is not a number of its kind and a value past a matrix's last stop
// the program naming the file, line and field.
void read_parameters();

}  // namespace parfile
