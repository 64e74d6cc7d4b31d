// Two builds of the module, timed in pairs: usage kovra_pairs OLD.so NEW.so.
// Each pair times the two builds back to back for 20 ms each, in alternating
// order, on the grid shapes; the ratio of a pair (old time / new time) sees
// the same phase of a shared host, so the median of 21 pairs is steadier than
// a ratio of two medians taken minutes apart. Checks that both builds give
// the same bits first.
#include <dlfcn.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <cstdint>
using TE = void (*)(const double*, const std::int32_t*, const std::int32_t*, const double*, double*);
using GE = void (*)(const double*, const double*, const double*, const std::int32_t*, const std::int32_t*, double*);
static void fill(double* v, size_t c, uint64_t s) { for (size_t i = 0; i < c; ++i) { uint64_t r = (s += 0x9e3779b97f4a7c15ull); r = (r ^ (r >> 30)) * 0xbf58476d1ce4e5b9ull; r = (r ^ (r >> 27)) * 0x94d049bb133111ebull; r ^= r >> 31; v[i] = double(r >> 11) * 0x1p-52 - 1.0; } }
static double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
template <class F> double t(F f, double mint) { int it = 0; double t0 = now(), t1; do { f(); ++it; t1 = now(); } while (t1 - t0 < mint); return (t1 - t0) / it; }
static double med(std::vector<double> v) { std::sort(v.begin(), v.end()); return v[v.size() / 2]; }
int main(int argc, char** argv) {
  if (argc != 3) { std::fprintf(stderr, "usage: %s OLD.so NEW.so\n", argv[0]); return 2; }
  void* a = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL); void* b = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
  if (!a || !b) { std::fprintf(stderr, "%s\n", dlerror()); return 2; }
  TE ta = (TE)dlsym(a, "teststat_"), tb = (TE)dlsym(b, "teststat_"); GE ga = (GE)dlsym(a, "generx_"), gb = (GE)dlsym(b, "generx_");
  const int pairs = 21;
  int ts[][2] = {{500, 5000}, {2000, 500}, {4000, 50}, {1000, 100}, {200, 10}, {1000, 8}, {1000, 1}, {10000, 2}};
  for (auto& s : ts) {
    int n = s[0], p = s[1];
    double* x = (double*)aligned_alloc(64, ((size_t(n) * p * 8 + 63) / 64) * 64); double* e = (double*)aligned_alloc(64, 64 * ((n * 8 + 63) / 64));
    fill(x, size_t(n) * p, 1000 + n * 31 + p); fill(e, n, 2000 + n);
    double r1, r2; ta(x, &n, &p, e, &r1); tb(x, &n, &p, e, &r2); if (memcmp(&r1, &r2, 8)) { printf("bits differ\n"); return 1; }
    std::vector<double> ra, A, B;
    for (int i = 0; i < pairs; ++i) {
      double x1, x2;
      if (i % 2) { x1 = t([&] { ta(x, &n, &p, e, &r1); }, 0.02); x2 = t([&] { tb(x, &n, &p, e, &r2); }, 0.02); }
      else { x2 = t([&] { tb(x, &n, &p, e, &r2); }, 0.02); x1 = t([&] { ta(x, &n, &p, e, &r1); }, 0.02); }
      ra.push_back(x1 / x2); A.push_back(x1); B.push_back(x2);
    }
    std::sort(ra.begin(), ra.end());
    printf("teststat %5d x %4d  today %9.3f ms  new %9.3f ms  ratio median %.3f  (quartiles %.3f-%.3f)\n", n, p, med(A) * 1e3, med(B) * 1e3, ra[pairs / 2], ra[pairs / 4], ra[3 * pairs / 4]);
    fflush(stdout); free(x); free(e);
  }
  int gx[][2] = {{1000000, 1}, {1000000, 4}, {1000000, 64}, {100000, 1000}, {10000000, 16}};
  for (auto& s : gx) {
    int m = s[0], q = s[1]; size_t zn = size_t(m) + q - 1;
    double* z = (double*)aligned_alloc(64, ((zn * 8 + 63) / 64) * 64); double* w = (double*)aligned_alloc(64, 64 * ((q * 8 + 63) / 64));
    double* base = (double*)aligned_alloc(64, ((m * 8ull + 63) / 64) * 64); double* o1 = (double*)aligned_alloc(64, ((m * 8ull + 63) / 64) * 64); double* o2 = (double*)aligned_alloc(64, ((m * 8ull + 63) / 64) * 64);
    fill(z, zn, 3000 + m + q); fill(w, q, 4000 + q); fill(base, m, 5000 + m);
    ga(z, w, base, &m, &q, o1); gb(z, w, base, &m, &q, o2); if (memcmp(o1, o2, 8ull * m)) { printf("bits differ\n"); return 1; }
    std::vector<double> ra, A, B;
    for (int i = 0; i < pairs; ++i) {
      double x1, x2;
      if (i % 2) { x1 = t([&] { ga(z, w, base, &m, &q, o1); }, 0.02); x2 = t([&] { gb(z, w, base, &m, &q, o1); }, 0.02); }
      else { x2 = t([&] { gb(z, w, base, &m, &q, o1); }, 0.02); x1 = t([&] { ga(z, w, base, &m, &q, o1); }, 0.02); }
      ra.push_back(x1 / x2); A.push_back(x1); B.push_back(x2);
    }
    std::sort(ra.begin(), ra.end());
    printf("generx %8d x %4d  today %9.3f ms  new %9.3f ms  ratio median %.3f  (quartiles %.3f-%.3f)\n", m, q, med(A) * 1e3, med(B) * 1e3, ra[pairs / 2], ra[pairs / 4], ra[3 * pairs / 4]);
    fflush(stdout);
  }
}
