// Contract checks of __memcmp_aarch64, run call by call in the emulator:
// where each load falls, how often each byte is loaded, the loads and the
// result against the model, stores, kept registers, the return, loops and
// instruction costs.  trace_check and the tests share them; each check
// reports the first rule broken as one line.
#ifndef TRACE_H
#define TRACE_H

#include "emu.h"
#include "model.h"

#include <memory>
#include <string>
#include <vector>

namespace trace {

// N bytes of S1 at A and of S2 at B, with A at a and B at b modulo 16.
struct Case {
	size_t n = 0;
	unsigned a = 0, b = 0;
	std::vector<uint8_t> s1, s2;
};

// Returns N equal random bytes in both ranges.
Case equal(size_t n, unsigned a, unsigned b);
// Returns ranges that first differ at AT < N, by a pair of values from a
// table (top bit set against clear, 0x00 against 0xff, ...); the bytes
// after AT are random in each, so later ones may differ either way.
Case differ(size_t n, unsigned a, unsigned b, size_t at);
// Returns the sorted offsets where the loads for N at A%16 = K meet or
// end (the first and last byte of each), and RANDOM random ones.
std::vector<size_t> seams(size_t n, unsigned k, unsigned random);

// A load of the last call, placed against the two ranges.
struct Seen {
	int range;     // 1 or 2: in or around that range; 0: near neither
	bool inside;   // wholly inside it
	int64_t off;   // from the range's start; the address when near neither
	unsigned width;
	uint64_t pc;
};

class Rig {
public:
	// Loads the routine from OBJECT and maps room for lengths up to MAXN,
	// with mapped memory around both ranges; check error().
	explicit Rig(const std::string &object, size_t maxn = 8192);
	Rig(const Rig &) = delete;
	Rig &operator=(const Rig &) = delete;

	// Returns "" once the routine is loaded and running, or why not.
	const std::string &error() const { return err; }
	// Calls the routine on C and returns the first rule broken, or "".
	std::string check(const Case &c);
	// Calls the routine on C and records the call, checking nothing.
	void run(const Case &c);
	const emu::Call &call() const { return last; }
	const std::vector<Seen> &loads() const { return seen; }
	int result() const { return (int)(uint32_t)last.x0; }
	size_t calls() const { return ncalls; }
	size_t maxn() const { return max; }

private:
	std::string err;
	emu::Function fn;
	std::unique_ptr<emu::Machine> m;
	size_t max;
	uint64_t base1 = 0, base2 = 0, bounds = 0, A = 0, B = 0;
	bool reference = false; // recording the loops' code
	std::vector<bool> block_pc, loop_pc; // loop code, seen on reference calls
	emu::Call last;
	std::vector<Seen> seen;
	size_t ncalls = 0;
};

// Returns the first instruction cost broken on equal ranges up to MAXN,
// or "": six instructions per 16 bytes in the block loop (lengths on one
// side of 128) and five per byte in the byte loop.
std::string costs(Rig &r, size_t maxn);

// Which first differences a sweep tries, for every A%16 with B%16
// rotating: none, every position, or the seams and a few random ones.
enum Diffs { NONE, EVERY, SEAMS };

// Checks every length LO to HI on equal ranges at every pair of A%16 and
// B%16, then the first differences D; returns the first rule broken.
std::string sweep(Rig &r, size_t lo, size_t hi, Diffs d);

} // namespace trace

#endif
