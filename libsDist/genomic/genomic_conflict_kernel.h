// Kernels of the parent-progeny check on byte codes, the body shared by
// the builds for each instruction set. No include guard: it is included
// once per instruction set, inside its own namespace, after that
// namespace's eq64(c, v) (bit k set where c[k] is v, for 64 codes) and
// conflict64(a, b) (bit k set where a[k] ^ b[k] is 2, that is 0 against 2),
// and within the same file as u64, Trio and kAheadBytes.

// Packs the n codes at c into words of 64 SNPs: word 2w has bit k set where
// code 64w + k is 0, word 2w + 1 where it is 2.
inline void pack_row(const std::uint8_t* c, i64 n, u64* o) {
  const i64 full = n / 64;
  for (i64 w = 0; w < full; ++w) {
    o[2 * w] = eq64(c + 64 * w, 0);
    o[2 * w + 1] = eq64(c + 64 * w, 2);
  }
  if (n % 64 != 0) {
    u64 h0 = 0, h2 = 0;
    for (i64 k = 64 * full; k < n; ++k) {
      h0 |= static_cast<u64>(c[k] == 0) << (k - 64 * full);
      h2 |= static_cast<u64>(c[k] == 2) << (k - 64 * full);
    }
    o[2 * full] = h0;
    o[2 * full + 1] = h2;
  }
}

// For the trios [t0, t1), each parent present: the conflicts over the n
// SNPs of the rows whose bit is set in keep (word k / 64, bit k % 64; a word
// of keep that is 0 is skipped) to count[pair]; with snp given, each
// conflict is also added to snp[k] (0-based SNP).
inline void trio_counts(const Trio* trios, std::size_t t0, std::size_t t1, i64 n, const u64* keep,
                        std::uint32_t* snp, std::int64_t* count) {
  const i64 full = n / 64, words = (n + 63) / 64;
  for (std::size_t t = t0; t < t1; ++t) {
    const Trio& tr = trios[t];
    const std::uint8_t* a = tr.child;
    // A missing parent is compared with the progeny itself, which never
    // conflicts, so that both parents go through the same loop.
    const std::uint8_t* b0 = tr.parent[0] ? tr.parent[0] : a;
    const std::uint8_t* b1 = tr.parent[1] ? tr.parent[1] : a;
    std::int64_t c0 = 0, c1 = 0;
    for (i64 w = 0; w < words; ++w) {
      const u64 k = keep[w];
      if (k == 0) continue;
      const i64 o = 64 * w;
      u64 m0 = 0, m1 = 0;
      if (w < full) {
        if (o + kAheadBytes < n) {
          __builtin_prefetch(a + o + kAheadBytes);
          __builtin_prefetch(b0 + o + kAheadBytes);
          __builtin_prefetch(b1 + o + kAheadBytes);
        }
        m0 = conflict64(a + o, b0 + o) & k;
        m1 = conflict64(a + o, b1 + o) & k;
      } else {
        for (i64 j = o; j < n; ++j) {
          m0 |= static_cast<u64>((a[j] ^ b0[j]) == 2) << (j - o);
          m1 |= static_cast<u64>((a[j] ^ b1[j]) == 2) << (j - o);
        }
        m0 &= k;
        m1 &= k;
      }
      c0 += std::popcount(m0);
      c1 += std::popcount(m1);
      if (snp) {
        for (; m0; m0 &= m0 - 1) ++snp[o + std::countr_zero(m0)];
        for (; m1; m1 &= m1 - 1) ++snp[o + std::countr_zero(m1)];
      }
    }
    if (tr.parent[0]) count[tr.pair[0]] = c0;
    if (tr.parent[1]) count[tr.pair[1]] = c1;
  }
}
