// Files of the dense matrices of the genotyped animals (G, A22, their
// inverses and differences), written and read as text or as framed binary
// records (frame/framed.h).
//
// New layout: the upper triangle column by column, one record (i, j,
// value) per element: 4-byte i and j and an 8-byte value in binary, or the
// line "i j value" with 12 decimals in text. Old layout: every element,
// column by column, as (r, c, genid(r), genid(c), value), in text "(4i10,
// f20.12)". With origid, a text line per element names the animals by
// their original identifiers (25 characters each) and gives the value with
// 4 decimals. Without a mode the matrix is written as plain text rows.
//
// A value that does not fit its text field (it would be written as
// asterisks, or run into the number before it, as a value of 1e6 or more,
// or of -1e5 or less, does in the 20 columns of the old layout) or that is
// not a number stops the writer, naming the file, the element and the
// value; the file is then not written (layout::fit_f). The binary forms
// hold any value.
//
// A file name is used whole (trailing blanks dropped) by writers and
// readers alike. Text records are read by frame/numtext's rules (a value
// may be written as Fortran writes reals, "1.5D+03"). The readers stop on a
// damaged record (a partial frame, wrong length words or record length,
// text that is not a number) and on a position outside the order of the
// matrix, naming the file and the record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sparse/sparsem.h"

namespace genomic {

void printgma22_densem_new(const sparsem::densem& x, const std::string& file,
                           std::optional<std::string_view> mode = std::nullopt, bool lbin = false, bool origid = false);
void printgma22_densem(const sparsem::densem& x, const std::string& file,
                       std::optional<std::string_view> mode = std::nullopt, bool lbin = false, bool origid = false);

// Both read into x of order ngen, replacing what it held, and print the
// count of elements read.
void readgma22_densem_new(sparsem::densem& x, const std::string& file, bool lbin = false);
void readgma22_densem(sparsem::densem& x, const std::string& file, bool lbin = false);

// Packed symmetric and hash storage. printgma22_dense_symm writes the
// old-layout records of the upper triangle row by row (or, without a mode,
// the whole matrix as plain rows, a blank after each value);
// printgma22_hashm writes the old-layout record of each used slot, the
// slot's animal numbers mapped to genotyped rows by column 4 of the
// pedigree (without a mode: the plain rows of its dense form). Their
// readers take old-layout files: readgma22_dense_symm keeps the records of
// the upper triangle, readgma22_hashm adds each value at the animal
// numbers in upper-triangle storage; neither stops on an empty file.
void printgma22_dense_symm(const sparsem::dense_symm& x, const std::string& file,
                           std::optional<std::string_view> mode = std::nullopt, bool lbin = false);
void printgma22_hashm(const sparsem::sparse_hashm& x, const std::string& file,
                      std::optional<std::string_view> mode = std::nullopt, bool lbin = false);
void readgma22_dense_symm(sparsem::dense_symm& x, const std::string& file, bool lbin = false);
void readgma22_hashm(sparsem::sparse_hashm& x, const std::string& file, bool lbin = false);
// A hash matrix keyed by animal numbers into a dense matrix indexed by
// genotyped rows (mirrored when the hash holds an upper triangle).
void convertgma22hash_2_densem(const sparsem::sparse_hashm& h, sparsem::densem& x);

}  // namespace genomic
