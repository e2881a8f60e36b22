// Per-marker byte counters of the codes 1, 2 and missing, the body of
// CodeCounter shared by the builds for each instruction set. No include
// guard: it is included once per instruction set, inside its own
// namespace, after that namespace's vector type vec (kWidth bytes of
// std::uint8_t) and kWidth, and within the same file as kAheadBytes.

// Adds the codes [off, off + n) of the m columns cols (m at most 8) to the
// byte counters p1 (code 1), p2 (code 2) and p5 (missing code 5), each
// counter loaded and stored once for all m columns.
inline void add_codes(std::uint8_t* __restrict p1, std::uint8_t* __restrict p2, std::uint8_t* __restrict p5,
                      const std::uint8_t* const* cols, int m, i64 off, i64 n) {
  i64 k = 0;
  for (; k + kWidth <= n; k += kWidth) {
    vec a1, a2, a5;
    std::memcpy(&a1, p1 + k, kWidth);
    std::memcpy(&a2, p2 + k, kWidth);
    std::memcpy(&a5, p5 + k, kWidth);
    const bool ahead = k + kAheadBytes < n;
    for (int t = 0; t < m; ++t) {
      if (ahead) __builtin_prefetch(cols[t] + off + k + kAheadBytes);
      vec x;
      std::memcpy(&x, cols[t] + off + k, kWidth);
      a1 -= reinterpret_cast<vec>(x == 1);
      a2 -= reinterpret_cast<vec>(x == 2);
      a5 -= reinterpret_cast<vec>(x == 5);
    }
    std::memcpy(p1 + k, &a1, kWidth);
    std::memcpy(p2 + k, &a2, kWidth);
    std::memcpy(p5 + k, &a5, kWidth);
  }
  for (; k < n; ++k)
    for (int t = 0; t < m; ++t) {
      const std::uint8_t c = cols[t][off + k];
      p1[k] = static_cast<std::uint8_t>(p1[k] + (c == 1));
      p2[k] = static_cast<std::uint8_t>(p2[k] + (c == 2));
      p5[k] = static_cast<std::uint8_t>(p5[k] + (c == 5));
    }
}
