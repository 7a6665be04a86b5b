// bench_timer: real time per call of the three routines, built and run on
// AArch64 hardware only.  Equal ranges, both aligned; each figure is the
// median of many samples of many calls.  Prints "ROUTINE N NS" lines.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <vector>

extern "C" int __memcmp_aarch64(const void *, const void *, size_t);
extern "C" int musl_memcmp(const void *, const void *, size_t);
extern "C" int word_memcmp(const void *, const void *, size_t);

namespace {

using fn = int (*)(const void *, const void *, size_t);

alignas(64) unsigned char s1[65536], s2[65536];
volatile int sink;

// Returns the ns per call of F on N bytes over REPS calls.
double sample(fn volatile f, size_t n, long reps)
{
	auto t0 = std::chrono::steady_clock::now();
	for (long i = 0; i < reps; i++)
		sink = f(s1, s2, n);
	auto t1 = std::chrono::steady_clock::now();
	return std::chrono::duration<double, std::nano>(t1 - t0).count() / reps;
}

} // namespace

int main()
{
	for (size_t i = 0; i < sizeof s1; i++)
		s1[i] = s2[i] = 'a' + i % 23;
	struct {
		const char *key;
		fn f;
	} rs[] = {{"ours", __memcmp_aarch64}, {"musl", musl_memcmp}, {"word", word_memcmp}};
	for (size_t n : {0, 1, 3, 4, 7, 8, 16, 17, 32, 33, 64, 128, 129, 256, 1024, 4096, 65536})
		for (auto &r : rs) {
			// Enough calls that one sample takes about a millisecond.
			long reps = 1;
			while (reps < (1L << 30) && sample(r.f, n, reps) * reps < 1e6)
				reps *= 2;
			std::vector<double> v;
			for (int k = 0; k < 21; k++)
				v.push_back(sample(r.f, n, reps));
			std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
			printf("%s %zu %.3f\n", r.key, n, v[v.size() / 2]);
		}
	return 0;
}
