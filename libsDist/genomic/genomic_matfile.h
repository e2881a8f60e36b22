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
// A file name is used whole (trailing blanks dropped) by writers and
// readers alike. The readers stop on a damaged record (a partial frame,
// wrong length words or record length, text that is not a number) and on a
// position outside the order of the matrix, naming the file and the
// record.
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

}  // namespace genomic
