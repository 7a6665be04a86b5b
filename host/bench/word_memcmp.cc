// The compare a user writes by hand: 8 bytes at a time, the first
// differing word ordered by byte reversal, a byte loop for the rest.
// Freestanding: no calls and no data, so the object runs as it is.
#include <stddef.h>
#include <stdint.h>

// Returns the order of the first n bytes of a and b as unsigned bytes:
// -1 or +1 when a word differs, the byte difference in the last n % 8.
extern "C" int word_memcmp(const void *a, const void *b, size_t n)
{
	const unsigned char *s1 = (const unsigned char *)a;
	const unsigned char *s2 = (const unsigned char *)b;
	for (; n >= 8; n -= 8, s1 += 8, s2 += 8) {
		uint64_t x, y;
		__builtin_memcpy(&x, s1, 8);
		__builtin_memcpy(&y, s2, 8);
		if (x != y) {
			x = __builtin_bswap64(x);
			y = __builtin_bswap64(y);
			return x < y ? -1 : 1;
		}
	}
	for (; n; n--, s1++, s2++)
		if (*s1 != *s2)
			return *s1 - *s2;
	return 0;
}
