#include "model.h"

namespace model {

namespace {

struct Run {
	const uint8_t *s1, *s2;
	Expect &x;

	// Loads W bytes at OFF from both ranges as little-endian words.
	bool load(size_t off, unsigned w, uint64_t &a, uint64_t &b)
	{
		x.loads.push_back({off, w});
		a = b = 0;
		for (unsigned i = 0; i < w; i++) {
			a |= (uint64_t)s1[off + i] << 8 * i;
			b |= (uint64_t)s2[off + i] << 8 * i;
		}
		return a == b;
	}

	// Orders two words by their lowest-addressed differing byte.
	static int order(uint64_t a, uint64_t b)
	{
		a = __builtin_bswap64(a);
		b = __builtin_bswap64(b);
		return a == b ? 0 : a > b ? 1 : -1;
	}

	// Loads a 16-byte block; the words that decide are the first pair
	// when they differ, else the second.
	bool block(size_t off, uint64_t &a, uint64_t &b)
	{
		x.loads.push_back({off, 16});
		uint64_t a0 = 0, b0 = 0, a1 = 0, b1 = 0;
		for (unsigned i = 0; i < 8; i++) {
			a0 |= (uint64_t)s1[off + i] << 8 * i;
			b0 |= (uint64_t)s2[off + i] << 8 * i;
			a1 |= (uint64_t)s1[off + 8 + i] << 8 * i;
			b1 |= (uint64_t)s2[off + 8 + i] << 8 * i;
		}
		a = a0 != b0 ? a0 : a1;
		b = a0 != b0 ? b0 : b1;
		return a0 == b0 && a1 == b1;
	}

	int run(size_t n, unsigned k)
	{
		uint64_t a, b;
		if (n < 8) {
			size_t off = 0, left = n;
			if (n >= 4) {
				if (!load(0, 4, a, b))
					return order(a, b);
				off = 4;
				left -= 4;
			}
			if (!left)
				return 0;
			int d;
			do {
				load(off, 1, a, b);
				d = (int)a - (int)b;
				off++;
				left--;
			} while (left && !d);
			return d;
		}
		if (!load(0, 8, a, b))
			return order(a, b);
		if (n <= 16) {
			load(n - 8, 8, a, b);
			return order(a, b);
		}
		if (!load(8, 8, a, b))
			return order(a, b);
		if (n > 32) {
			size_t o = n > 128 ? 16 - k : 16;
			for (;; o += 16) {
				if (!block(o, a, b))
					return order(a, b);
				if (n - (o + 16) <= 16)
					break;
			}
		}
		block(n - 16, a, b);
		return order(a, b);
	}
};

} // namespace

Expect memcmp(const uint8_t *s1, const uint8_t *s2, size_t n, unsigned k)
{
	Expect x{{}, 0};
	Run r{s1, s2, x};
	x.result = r.run(n, k & 15);
	return x;
}

} // namespace model
