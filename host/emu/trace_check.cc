// trace_check OBJECT: runs __memcmp_aarch64 from OBJECT in the emulator on
// every length 0 to 300 at every alignment of both ranges with equal
// contents, and with first differences at every offset up to 160 bytes
// and at the loads' seams beyond; checks each call's loads, stores,
// registers, return and result, then the loops' instruction costs.
// Prints one line: the first rule broken (exit 1), a summary (exit 0), or
// why the object cannot be run (exit 2).
#include "trace.h"

#include <chrono>
#include <cstdio>

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: trace_check OBJECT\n");
		return 2;
	}
	auto t0 = std::chrono::steady_clock::now();
	trace::Rig r(argv[1], 300);
	if (!r.error().empty()) {
		printf("trace_check: %s\n", r.error().c_str());
		return 2;
	}
	std::string s = trace::sweep(r, 0, 160, trace::EVERY);
	if (s.empty())
		s = trace::sweep(r, 161, 300, trace::SEAMS);
	if (s.empty())
		s = trace::costs(r, 300);
	if (!s.empty()) {
		printf("trace_check: %s\n", s.c_str());
		return 1;
	}
	double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	printf("trace_check: %s: %zu calls, n 0..300 at every A%%16 and B%%16, equal and differing: "
	       "loads, result, registers and costs as required (%.1f s)\n",
	       argv[1], r.calls(), t);
	return 0;
}
