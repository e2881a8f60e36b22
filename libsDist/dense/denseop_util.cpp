// Matrix printing under a layout string, and the small helpers around dense
// matrices: identity, packing, diagonals, Kronecker product and the product
// of a packed symmetric matrix with a vector.
#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

#include "dense/denseop.h"
#include "frame/layout.h"
#include "frame/runtime.h"
#include "frame/units.h"

namespace denseop {

State& state() { return runtime::instance<State>(); }

void State::reset() { *this = State{}; }

// The packed forms are read and printed here, in a unit that calls no BLAS
// routine, so that a program that prints packed matrices does not link the
// library.
i64 packed_order(i64 m) {
  if (m < 1) return 0;
  i64 n = static_cast<i64>((std::sqrt(8.0L * static_cast<long double>(m) + 1.0L) - 1.0L) / 2.0L);
  while (n > 0 && n * (n + 1) / 2 > m) --n;
  while ((n + 1) * (n + 2) / 2 <= m) ++n;
  return n;
}

namespace {

// Text line and layout handling shared by the printing members; rows are
// written one formatted write each, in chunks so that huge matrices never
// build their whole printout in memory.
template <class T>
void print_rows(const Mat<T>& a, const std::optional<std::string_view>& text,
                const std::optional<std::string_view>& fmt, const std::optional<int>& unit) {
  auto emit = [&unit](const std::string& s) {
    if (unit)
      units::unit(*unit).write(s);
    else
      runtime::out(s);
  };
  if (text) {
    if (unit)
      units::unit(*unit).write_line(*text);
    else
      runtime::out_line(runtime::free_line(*text));
  }
  const i64 n = a.rows();
  if (n == 0) return;
  // The layout goes through a buffer of 40 characters: padded with blanks,
  // or cut after its 40th character.
  std::string buf(fmt ? *fmt : std::string_view("(10g12.4/)"));
  buf.resize(40, ' ');
  const layout::Layout lay(buf);
  const i64 cols = std::min(n, a.cols());
  std::string s;
  std::vector<double> row(static_cast<std::size_t>(cols));
  std::vector<layout::Item> items;
  for (i64 i = 1; i <= n; ++i) {
    if constexpr (std::is_same_v<T, double>) {
      for (i64 j = 1; j <= cols; ++j) row[static_cast<std::size_t>(j - 1)] = a(i, j);
      lay.format_reals(row, s);
    } else {
      items.clear();
      for (i64 j = 1; j <= cols; ++j) items.emplace_back(a(i, j));
      lay.format(items, s);
    }
    if (s.size() > (1 << 20)) {
      emit(s);
      s.clear();
    }
  }
  emit(s);
}

template <class T>
void unpack_t(const Vec<T>& ap, Mat<T>& a, const char* who) {
  const i64 n = a.rows();
  if (a.cols() < n || ap.size() < n * (n + 1) / 2)
    runtime::stop(who, ": packed array of", ap.size(), "elements is too short for order", n);
  a.fill(T(0));
  // Column j of the full matrix: rows 1..j from column j of the packed
  // rows (stride shrinking), rows j..n from packed row j (contiguous).
  for (i64 j = 1; j <= n; ++j) {
    T* col = a.col(j);
    for (i64 i = 1; i < j; ++i) col[i - 1] = ap(packed_pos(i, j, n));
    const T* row = &ap(packed_pos(j, j, n));
    std::copy(row, row + (n - j + 1), col + (j - 1));
  }
}

template <class T>
void print_packed(const Vec<T>& ap, const std::optional<std::string_view>& text,
                  const std::optional<std::string_view>& fmt, const std::optional<int>& unit) {
  const i64 n = packed_order(ap.size());
  Mat<T> w(n, n);
  if constexpr (std::is_same_v<T, double>)
    unpackit8(ap, w);
  else
    unpackit4(ap, w);
  print_rows(w, text, fmt, unit);
}

template <class T>
Mat<T> eye_t(i64 n) {
  Mat<T> e(n, n, T(0));
  for (i64 i = 1; i <= n; ++i) e(i, i) = T(1);
  return e;
}

template <class T>
void packit_t(const Mat<T>& a, Vec<T>& ap) {
  const i64 n = a.rows();
  const i64 m = n * (n + 1) / 2;
  if (ap.size() < m) ap.resize(m);
  for (i64 i = 1; i <= n; ++i) {
    const T* col = a.col(i);
    std::copy(col + (i - 1), col + n, &ap(packed_pos(i, i, n)));
  }
}

template <class T>
Vec<T> diag_mat_vec_t(const Mat<T>& a) {
  const i64 n = std::min(a.rows(), a.cols());
  Vec<T> v(a.rows(), T(0));
  for (i64 i = 1; i <= n; ++i) v(i) = a(i, i);
  return v;
}

template <class T>
Mat<T> diag_vec_mat_t(const Vec<T>& v) {
  const i64 n = v.size();
  Mat<T> d(n, n, T(0));
  for (i64 i = 1; i <= n; ++i) d(i, i) = v(i);
  return d;
}

template <class T>
Mat<T> kron_t(const Mat<T>& a, const Mat<T>& b) {
  const i64 ra = a.rows(), ca = a.cols(), rb = b.rows(), cb = b.cols();
  Mat<T> k(ra * rb, ca * cb);
  for (i64 j = 1; j <= cb; ++j)
    for (i64 i = 1; i <= rb; ++i) {
      const T s = b(i, j);
      for (i64 l = 1; l <= ca; ++l)
        for (i64 r = 1; r <= ra; ++r) k((i - 1) * ra + r, (j - 1) * ca + l) = s * a(r, l);
    }
  return k;
}

template <class T>
Vec<T> mat_mul_vec_symm_t(const Vec<T>& ap, const Vec<T>& v, const char* who) {
  const i64 n = v.size();
  Vec<T> r(n, T(0));
  if (n == 0) return r;
  if (ap.size() < n * (n + 1) / 2)
    runtime::stop(who, ": packed array of", ap.size(), "elements is too short for order", n);
  for (i64 i = 1; i <= n; ++i) {
    const T* row = &ap(packed_pos(i, i, n));  // a(i, i..n), contiguous
    r(i) += row[0] * v(i);
    T s = 0;
    for (i64 k = i + 1; k <= n; ++k) {
      r(k) += row[k - i] * v(i);
      s += row[k - i] * v(k);
    }
    r(i) += s;
  }
  return r;
}

}  // namespace

void printm8(const Mat<double>& a, std::optional<std::string_view> text, std::optional<std::string_view> fmt,
             std::optional<int> unit) {
  print_rows(a, text, fmt, unit);
}
void printm4(const Mat<float>& a, std::optional<std::string_view> text, std::optional<std::string_view> fmt,
             std::optional<int> unit) {
  print_rows(a, text, fmt, unit);
}
void printm8p(const Vec<double>& ap, std::optional<std::string_view> text, std::optional<std::string_view> fmt,
              std::optional<int> unit) {
  print_packed(ap, text, fmt, unit);
}
void printm4p(const Vec<float>& ap, std::optional<std::string_view> text, std::optional<std::string_view> fmt,
              std::optional<int> unit) {
  print_packed(ap, text, fmt, unit);
}

Mat<double> eye8(const Mat<double>& a) { return eye_t<double>(a.rows()); }
Mat<float> eye4(const Mat<float>& a) { return eye_t<float>(a.rows()); }
namespace detail {
void unpack(const Vec<double>& ap, Mat<double>& a, const char* who) { unpack_t(ap, a, who); }
void unpack(const Vec<float>& ap, Mat<float>& a, const char* who) { unpack_t(ap, a, who); }
}  // namespace detail

void unpackit8(const Vec<double>& ap, Mat<double>& a) { unpack_t(ap, a, "UNPACKIT8"); }
void unpackit4(const Vec<float>& ap, Mat<float>& a) { unpack_t(ap, a, "UNPACKIT4"); }

void packit8(const Mat<double>& a, Vec<double>& ap) { packit_t(a, ap); }
void packit4(const Mat<float>& a, Vec<float>& ap) { packit_t(a, ap); }
Vec<double> diag_mat_vec8(const Mat<double>& a) { return diag_mat_vec_t(a); }
Vec<float> diag_mat_vec4(const Mat<float>& a) { return diag_mat_vec_t(a); }
Mat<double> diag_vec_mat8(const Vec<double>& v) { return diag_vec_mat_t(v); }
Mat<float> diag_vec_mat4(const Vec<float>& v) { return diag_vec_mat_t(v); }
Mat<double> kron8(const Mat<double>& a, const Mat<double>& b) { return kron_t(a, b); }
Mat<float> kron4(const Mat<float>& a, const Mat<float>& b) { return kron_t(a, b); }
Vec<double> mat_mul_vec_symm8(const Vec<double>& ap, const Vec<double>& v) {
  return mat_mul_vec_symm_t(ap, v, "MAT_MUL_VEC_SYMM8");
}
Vec<float> mat_mul_vec_symm4(const Vec<float>& ap, const Vec<float>& v) {
  return mat_mul_vec_symm_t(ap, v, "MAT_MUL_VEC_SYMM4");
}

}  // namespace denseop
