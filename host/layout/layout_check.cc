// layout_check OBJECT: checks the layout, make-up, call frames, registers
// and notes of __memcmp_aarch64 in OBJECT without running it.  Prints one
// line per property that does not hold (exit 1) or a summary (exit 0);
// exit 2 when OBJECT cannot be read.
#include "layout.h"

#include <cstdio>

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: layout_check OBJECT\n");
		return 2;
	}
	layout::Report r = layout::check(argv[1]);
	if (!r.error.empty()) {
		printf("layout_check: %s\n", r.error.c_str());
		return 2;
	}
	for (auto &f : r.faults)
		printf("layout_check: %s: %s\n", f.property.c_str(), f.detail.c_str());
	if (!r.faults.empty())
		return 1;
	printf("layout_check: %s: every property holds\n", r.summary.c_str());
	return 0;
}
