// The loads and the result __memcmp_aarch64 must produce, worked out from
// its stated algorithm alone: which (offset, width) it loads in what
// order, each in the first range and then the second, and the exact
// value it returns.
#ifndef MODEL_H
#define MODEL_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace model {

struct Load {
	size_t off;
	unsigned width;
	bool operator==(const Load &o) const { return off == o.off && width == o.width; }
	bool operator!=(const Load &o) const { return !(*this == o); }
};

struct Expect {
	std::vector<Load> loads; // each made in the first range, then the second
	int result;
};

// Returns the loads and result of comparing N bytes of S1 and S2, S1 at K
// modulo 16; for unequal ranges the loads stop after the pair that shows
// the first difference.
Expect memcmp(const uint8_t *s1, const uint8_t *s2, size_t n, unsigned k);

} // namespace model

#endif
