// Exact results of __memcmp_aarch64: a table of edge cases, then every
// length to 300 and some large ones, at every pair of alignments, against
// a byte-by-byte model of the exact value each path returns.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "result_model.h"

extern "C" int __memcmp_aarch64(const void *, const void *, size_t);

static int failures;

static void fail(size_t n, unsigned ka, unsigned kb, long p, int got, int want)
{
	if (++failures <= 20)
		printf("n=%zu A%%16=%u B%%16=%u first difference at %ld: got %d, want %d\n",
		       n, ka, kb, p, got, want);
}

enum { big = 65536, pad = 64 };
static unsigned char buf1[big + 2 * pad], buf2[big + 2 * pad];

// Random bytes; each range gets a copy of the other's before it is
// compared, then each call plants its differences and undoes them.
static void fill()
{
	uint32_t x = 12345;
	for (size_t i = 0; i < sizeof buf1; i++) {
		x = x * 1103515245 + 12345;
		buf1[i] = buf2[i] = x >> 24;
	}
}

// Bytes written over the shared fill at offset `at`: pairs of hex digits,
// ".." keeps the fill's byte.
struct row {
	size_t n;
	unsigned ka, kb;
	size_t at;
	const char *a, *b;
	int want;
};

static const row rows[] = {
	{1, 0, 0, 0, "ff", "01", 254},
	{1, 0, 0, 0, "01", "ff", -254},
	{3, 0, 0, 0, "616263", "616264", -1},
	{3, 0, 0, 0, "616263", "616262", 1},
	{3, 0, 0, 0, "0000ff", "000000", 255},
	{4, 0, 0, 0, "01000000", "00ffffff", 1},
	{4, 0, 0, 0, "00ffffff", "01000000", -1},
	{5, 0, 0, 4, "01", "ff", -254},
	{5, 0, 0, 0, "01", "ff", -1},
	{7, 0, 0, 6, "ff", "00", 255},
	{7, 0, 0, 3, "80", "7f", 1},
	{8, 0, 0, 7, "80", "7f", 1},
	{17, 0, 0, 16, "80", "7f", 1},
	{24, 0, 0, 10, "01ff", "0200", -1},
	{64, 0, 0, 40, "00....................ff", "01....................00", -1},
	{129, 5, 0, 11, "80", "7f", 1},
	{200, 0, 15, 199, "7f", "80", -1},
	{200, 3, 9, 100, "ff", "00", 1},
	{200, 0, 15, 0, "", "", 0},
};

static unsigned hex(char c)
{
	return c <= '9' ? c - '0' : c - 'a' + 10;
}

static void put(unsigned char *p, const char *s)
{
	for (; s[0]; s += 2, p++)
		if (s[0] != '.')
			*p = hex(s[0]) << 4 | hex(s[1]);
}

static void table()
{
	for (const row &r : rows) {
		fill();
		unsigned char *a = buf1 + pad + r.ka, *b = buf2 + pad + r.kb;
		memcpy(b, a, r.n);
		put(a + r.at, r.a);
		put(b + r.at, r.b);
		int got = __memcmp_aarch64(a, b, r.n);
		if (got != r.want)
			fail(r.n, r.ka, r.kb, r.at, got, r.want);
	}
	// No pointer is used for n = 0: these would fault.
	int got = __memcmp_aarch64((const void *)16, (const void *)32, 0);
	if (got != 0)
		fail(0, 0, 0, -1, got, 0);
}

static const unsigned char pairs[][2] = {
	{0x00, 0xff}, {0xff, 0x00}, {0x7f, 0x80}, {0x80, 0x7f},
};

// One call with the first difference at p (none when p < 0), and, for odd
// tries, a later difference the other way that must not decide.
static long calls;

static void one(unsigned char *a, unsigned char *b, size_t n, unsigned ka,
                unsigned kb, long p, unsigned v)
{
	unsigned char sa = 0, sb = 0, ta = 0, tb = 0;
	long q = p + 1 + (long)(v % 9);
	bool later = p >= 0 && (v & 1) && (size_t)q < n;
	if (p >= 0) {
		sa = a[p], sb = b[p];
		a[p] = pairs[v % 4][0], b[p] = pairs[v % 4][1];
	}
	if (later) {
		ta = a[q], tb = b[q];
		a[q] = pairs[v % 4][1], b[q] = pairs[v % 4][0];
	}
	int got = __memcmp_aarch64(a, b, n), want = model(a, b, n);
	if (got != want)
		fail(n, ka, kb, p, got, want);
	if (later)
		a[q] = ta, b[q] = tb;
	if (p >= 0)
		a[p] = sa, b[p] = sb;
	calls++;
}

static void sweep(size_t n)
{
	for (unsigned ka = 0; ka < 16; ka++)
		for (unsigned kb = 0; kb < 16; kb++) {
			unsigned char *a = buf1 + pad + ka, *b = buf2 + pad + kb;
			memcpy(b, a, n);
			// Where paths meet, where blocks begin and end, and the
			// seam that realignment makes.
			long at[] = {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32,
			             33, 47, 48, 15 - (long)ka, 16 - (long)ka,
			             (long)n / 2, (long)n - 33, (long)n - 32,
			             (long)n - 17, (long)n - 16, (long)n - 15,
			             (long)n - 9, (long)n - 8, (long)n - 2,
			             (long)n - 1};
			one(a, b, n, ka, kb, -1, 0);
			unsigned v = ka + kb;
			for (long p : at)
				if (p >= 0 && (size_t)p < n)
					one(a, b, n, ka, kb, p, v++);
		}
}

int main()
{
	table();
	fill();
	static const size_t large[] = {511, 512, 1000, 4095, 4096, 4097, big};
	for (size_t n = 0; n <= 300; n++)
		sweep(n);
	for (size_t n : large)
		sweep(n);
	printf("%zu table cases, %ld differential calls, %d failures\n",
	       sizeof rows / sizeof rows[0] + 1, calls, failures);
	return failures != 0;
}
