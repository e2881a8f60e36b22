// Module sparsem, inside view of the hash matrix: its storage as it stands
// (waiting additions not applied), for the routines that set up, grow and
// fill the table (sparsem.cpp and the batch additions of sparsem_batch.cpp).
// Not for callers outside the module.
#pragma once

#include "sparse/sparsem.h"

namespace sparsem {

struct hashm_store {
  static i64& nel(sparse_hashm& m) { return m.nel_; }
  static i64& filled(sparse_hashm& m) { return m.filled_; }
  static hash::slot_table& table(sparse_hashm& m) { return m.x_; }
  static inline sparse_hashm::waiting_adds& waiting(sparse_hashm& m);  // in sparsem.cpp
  static int& waiting_count(sparse_hashm& m) { return m.waiting_count_; }
  static int& adds_in_row(sparse_hashm& m) { return m.adds_in_row_; }
  static void apply_waiting(sparse_hashm& m) {
    if (m.waiting_count_ != 0) m.apply_waiting();
  }
};

// The line of a table that grew from old_nel slots (old_filled of them
// used) to the asked size.
void growth_line(i64 old_nel, i64 asked, i64 old_filled);

// y set up empty as the table that m grows into, of the asked size: m's
// dimension, storage and settings, so that y's own setup is checked
// against the memory (the old table still held) when m's growth is.
void grown_table(sparse_hashm& y, const sparse_hashm& m, i64 asked);

}  // namespace sparsem
