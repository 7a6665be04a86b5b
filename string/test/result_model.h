// The exact value __memcmp_aarch64 returns, byte by byte.
#ifndef RESULT_MODEL_H
#define RESULT_MODEL_H

#include <stddef.h>

// Returns the byte difference when the routine's byte loop finds the first
// difference (n = 1..3, or bytes 4.. of n = 5..7), +1 or -1 when a word
// compare does, 0 for equal ranges.
static inline int model(const unsigned char *a, const unsigned char *b, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (a[i] == b[i])
			continue;
		if (n < 4 || (n < 8 && i >= 4))
			return a[i] - b[i];
		return a[i] > b[i] ? 1 : -1;
	}
	return 0;
}

#endif
