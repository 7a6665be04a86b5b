/*
 * Builds pairs of byte ranges at chosen alignments, runs __memcmp_aarch64 on them in an
 * emu::Machine and reports the first broken rule as text. The Rig constructor maps two areas and
 * makes reference calls to learn which instructions loop; check depends on that. run places a
 * case, calls the function and sorts its loads by range, and check compares the outcome with
 * model::memcmp. sweep feeds check over lengths, alignments and differences, while costs works
 * from instruction counts. Each run overwrites the results of the one before.
 */
#include "trace.h"

#include <algorithm>
#include <cstdio>

namespace trace {

namespace {

// Each step can be undone, so different inputs give different outputs. The callers seed from the
// case's own parameters, which makes a failing case repeatable from its id.
uint64_t mix(uint64_t x)
{
	x += 0x9e3779b97f4a7c15ull;
	x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
	x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
	return x ^ (x >> 31);
}

struct Rand {
	uint64_t s;
	uint64_t next() { return mix(s++); }
};

std::string hex(uint64_t v)
{
	char b[24];
	snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
	return b;
}

std::string id(size_t n, unsigned a, unsigned b)
{
	char s[64];
	snprintf(s, sizeof s, "n=%zu A%%16=%u B%%16=%u", n, a, b);
	return s;
}

std::string id(const Case &c)
{
	return id(c.n, c.a, c.b);
}

// 0 stands for a load that hit neither mapped area.
std::string range(int r)
{
	return r == 1 ? "first range" : r == 2 ? "second range" : "both ranges";
}

// For a load in neither area, off holds the absolute address, hence the hex form.
std::string load(const Seen &l)
{
	return (l.range ? "offset " + std::to_string(l.off) : "address " + hex(l.off)) + " width " +
	       std::to_string(l.width);
}

std::string at(uint64_t pc, size_t size)
{
	return "at " + (pc < size ? "pc+" + hex(pc) : hex(pc));
}

} // namespace

// One draw fills 8 bytes, lowest byte first, and the inner bound cuts the last one short: n=11
// takes two draws and uses 3 bytes of the second.
Case equal(size_t n, unsigned a, unsigned b)
{
	Case c{n, a & 15, b & 15, std::vector<uint8_t>(n), {}};
	Rand g{mix(n << 8 | a << 4 | b)};
	for (size_t i = 0; i < n; i += 8) {
		uint64_t v = g.next();
		for (size_t j = i; j < n && j < i + 8; j++, v >>= 8)
			c.s1[j] = (uint8_t)v;
	}
	c.s2 = c.s1;
	return c;
}

// Needs at < n. Bytes before at stay equal and those after it are random, so a result taken from a
// later byte tends to show. The pairs include 0x80 against 0x7f, which signed bytes would order
// the wrong way round; n=16, a=3, b=3, at=2 sums to 24 and picks that one.
Case differ(size_t n, unsigned a, unsigned b, size_t at)
{
	static const uint8_t pair[][2] = {{0x80, 0x7f}, {0x7f, 0x80}, {0x00, 0xff},
	                                  {0xff, 0x00}, {0x01, 0x02}, {0xfe, 0x01}};
	Case c = equal(n, a, b);
	auto &p = pair[(at + n + a + b) % 6];
	c.s1[at] = p[0];
	c.s2[at] = p[1];
	Rand g{mix(n << 20 | at << 8 | a << 4 | b) ^ 1};
	for (size_t i = at + 1; i < n; i++) {
		uint64_t v = g.next();
		c.s1[i] = (uint8_t)v;
		c.s2[i] = (uint8_t)(v >> 8);
	}
	return c;
}

// Takes the first and last byte of each load the model makes, plus some random offsets, sorted and
// without duplicates. For n=20 the loads are 0-7, 8-15 and 4-19, giving 0, 4, 7, 8, 15 and 19. An
// empty range gives no offsets, and the test of n avoids a remainder by zero.
std::vector<size_t> seams(size_t n, unsigned k, unsigned random)
{
	std::vector<uint8_t> z(n);
	std::vector<size_t> out;
	for (auto &l : model::memcmp(z.data(), z.data(), n, k).loads) {
		out.push_back(l.off);
		out.push_back(l.off + l.width - 1);
	}
	Rand g{mix(n << 4 | k) ^ 2};
	for (unsigned i = 0; i < random && n; i++)
		out.push_back(g.next() % n);
	std::sort(out.begin(), out.end());
	out.erase(std::unique(out.begin(), out.end()), out.end());
	return out;
}

Rig::Rig(const std::string &object, size_t maxn) : max(maxn)
{
	if (!(err = emu::load_function(object, "__memcmp_aarch64", fn)).empty())
		return;
	m = std::make_unique<emu::Machine>(fn);
	if (!(err = m->error()).empty())
		return;
	// A maxn of 4096 needs 0x3000 bytes and rounds up to 0x10000. The extra 0x10000 in base2
	// leaves an unmapped gap between the areas.
	uint64_t span = (maxn + 0x2000 + 0xffff) & ~0xffffull;
	base1 = emu::DATA;
	base2 = emu::DATA + span + 0x10000;
	if (!(err = m->map(base1, span)).empty() || !(err = m->map(base2, span)).empty())
		return;
	std::vector<uint8_t> fill(span, 0xa5);
	m->write(base1, fill.data(), span);
	m->write(base2, fill.data(), span);
	// run() sorts addresses by bounds, so it must be set before the reference calls.
	bounds = span;

	// The loops' code: whatever runs more than once on long equal ranges
	// (the block loop) and on short ones (the byte loop).
	block_pc.assign(fn.code.size() / 4 + 1, false);
	loop_pc = block_pc;
	// 300 goes round the block loop, 3 the byte loop alone, and 7 the byte loop after a 4-byte
	// load. A length above maxn is skipped and marks nothing.
	for (size_t n : {(size_t)300, (size_t)3, (size_t)7}) {
		if (n > maxn)
			continue;
		reference = true;
		run(equal(n, 0, 0));
		reference = false;
		std::vector<int> k(block_pc.size());
		// Instructions are 4 bytes, so pc / 4 numbers them; the second execution marks one as part
		// of a loop.
		for (uint32_t pc : last.pcs)
			if (++k[pc / 4] == 2) {
				loop_pc[pc / 4] = true;
				if (n == 300)
					block_pc[pc / 4] = true;
			}
	}
	ncalls = 0;
}

// A case that does not fit makes no call but leaves the reason in last.stop, so callers must look
// there first.
void Rig::run(const Case &c)
{
	seen.clear();
	if (!err.empty() || c.n > max || c.s1.size() < c.n || c.s2.size() < c.n) {
		last = emu::Call();
		last.stop = err.empty() ? "case " + id(c) + " does not fit the rig" : err;
		return;
	}
	// The ranges start 32 - a and 48 - b bytes before a 4 KiB boundary, so longer ones cross it at
	// different offsets. 32 and 48 are multiples of 16, which keeps A % 16 equal to a and B % 16
	// to b.
	A = base1 + 0x1000 - 32 + c.a;
	B = base2 + 0x1000 - 48 + c.b;
	m->write(A, c.s1.data(), c.n);
	m->write(B, c.s2.data(), c.n);
	m->record_pcs(reference || (c.n >= 8 && c.n <= 32));
	m->call({A, B, c.n}, last);
	ncalls++;
	for (auto &r : last.reads) {
		Seen s{0, false, (int64_t)r.addr, r.size, r.pc};
		// The subtraction is unsigned, so an address below the base wraps to a huge value and one
		// comparison covers both ends. off can still be negative, for a load in the area but
		// before the range.
		if (r.addr - base1 < bounds)
			s.range = 1, s.off = (int64_t)(r.addr - A);
		else if (r.addr - base2 < bounds)
			s.range = 2, s.off = (int64_t)(r.addr - B);
		s.inside = s.range && s.off >= 0 && s.off + r.size <= (int64_t)c.n;
		seen.push_back(s);
	}
}

// The order of the checks matters: the byte counts index by range and offset, which is valid only
// once all loads are known to lie inside their ranges.
std::string Rig::check(const Case &c)
{
	run(c);
	if (!err.empty())
		return err;
	std::string is = id(c);
	size_t size = fn.code.size();
	if (!last.stop.empty())
		return "did not return through the link register: " + is + ": " + last.stop;
	for (auto &w : last.writes) {
		auto off = [](uint64_t a, uint64_t base) { return std::to_string((int64_t)(a - base)); };
		std::string to = w.addr - base1 < bounds ? range(1) + " offset " + off(w.addr, A)
		                 : w.addr - base2 < bounds ? range(2) + " offset " + off(w.addr, B)
		                 : w.addr >= emu::STACK_BASE && w.addr < emu::STACK_TOP + emu::STACK_SLACK
		                         ? (w.addr < emu::STACK_TOP ? "sp" : "sp+") + off(w.addr, emu::STACK_TOP)
		                         : hex(w.addr);
		return "store: " + is + " width " + std::to_string(w.size) + " to " + to + " " + at(w.pc, size);
	}
	if (!last.changed.empty()) {
		std::string r;
		for (auto &x : last.changed)
			r += (r.empty() ? "" : ", ") + x;
		return r + " changed: " + is;
	}
	for (auto &l : seen)
		if (!l.inside)
			return "load outside the " + range(l.range) + ": " + is + " " + load(l) + " " +
			       at(l.pc, size);

	// Two loads of a byte are allowed, since the last load may overlap earlier ones: at n=20,
	// bytes 4 to 15 are read twice. Returning at 3 keeps the 8-bit counters from overflowing.
	std::vector<uint8_t> k[2] = {std::vector<uint8_t>(c.n), std::vector<uint8_t>(c.n)};
	for (auto &l : seen)
		for (unsigned i = 0; i < l.width; i++)
			if (++k[l.range - 1][l.off + i] == 3)
				return "byte loaded 3 times: " + is + " " + range(l.range) + " offset " +
				       std::to_string(l.off + i) + ", the third by " + load(l) + " " + at(l.pc, size);
	// Up to 128 bytes the model's blocks start at offset 16 whatever the alignment. Above that,
	// a=5 starts them at offset 11, where A + 11 is a multiple of 16. The final block ending at n
	// is not bound by this.
	if (c.n > 128)
		for (auto &l : seen)
			if (l.range == 1 && l.pc < size && block_pc[l.pc / 4] && (A + l.off) % 16)
				return "block load not 16-byte aligned: " + is + " first range " + load(l) + " " +
				       at(l.pc, size);
	// Ranges that differ may stop loading early, so full coverage is asked of equal ones only.
	if (std::equal(c.s1.begin(), c.s1.begin() + c.n, c.s2.begin()))
		for (int r = 0; r < 2; r++)
			for (size_t i = 0; i < c.n; i++)
				if (!k[r][i])
					return "byte never loaded: " + is + " " + range(r + 1) + " offset " +
					       std::to_string(i);
	if (c.n >= 8 && c.n <= 32) {
		std::vector<int> runs(size / 4 + 1);
		for (uint32_t pc : last.pcs)
			if (++runs[pc / 4] == 2 || loop_pc[pc / 4])
				return "loop at a length of 8 to 32: " + is + " runs pc+" + hex(pc) +
				       (runs[pc / 4] == 2 ? " twice" : ", which loops on longer or shorter ranges");
	}

	// The model lists one load per pair and the function makes two, first range then second:
	// seen[3] must match loads[1] in the second range. Running to the larger count catches both
	// missing and extra loads.
	model::Expect x = model::memcmp(c.s1.data(), c.s2.data(), c.n, c.a);
	size_t want = 2 * x.loads.size();
	for (size_t i = 0; i < std::max(want, seen.size()); i++) {
		int r = (int)(i % 2) + 1;
		if (i < want && i < seen.size() && seen[i].range == r &&
		    seen[i].off == (int64_t)x.loads[i / 2].off && seen[i].width == x.loads[i / 2].width)
			continue;
		std::string got = "none", exp = "none";
		if (i < seen.size())
			got = range(seen[i].range) + " " + load(seen[i]) + " " + at(seen[i].pc, size);
		if (i < want)
			exp = range(r) + " offset " + std::to_string(x.loads[i / 2].off) + " width " +
			      std::to_string(x.loads[i / 2].width);
		return "loads differ from the model: " + is + " load " + std::to_string(i + 1) + " is " + got +
		       ", want " + exp;
	}
	if (result() != x.result) {
		size_t d = 0;
		while (d < c.n && c.s1[d] == c.s2[d])
			d++;
		char v[64] = "equal ranges";
		if (d < c.n)
			snprintf(v, sizeof v, "first difference at offset %zu, 0x%02x against 0x%02x", d,
			         c.s1[d], c.s2[d]);
		return "result " + std::to_string(result()) + ", want " + std::to_string(x.result) + ": " + is +
		       " " + v;
	}
	return "";
}

// Counts the instructions for each length and compares lengths one loop round apart, so the fixed
// cost cancels out. As 7 is odd, the 16 values of a pair with 16 different values of b.
std::string costs(Rig &r, size_t maxn)
{
	maxn = std::min(maxn, r.maxn());
	std::vector<int64_t> k(maxn + 1);
	for (unsigned a = 0; a < 16; a++) {
		unsigned b = (a * 7 + 3) % 16;
		for (size_t n = 0; n <= maxn; n++) {
			Case c = equal(n, a, b);
			r.run(c);
			if (!r.call().stop.empty())
				return "did not return through the link register: " + id(c) + ": " + r.call().stop;
			k[n] = (int64_t)r.call().insns;
		}
		auto bad = [&](const char *what, size_t n, size_t step, int64_t want) {
			int64_t d = k[n + step] - k[n];
			if (d == want)
				return std::string();
			return std::string(what) + ": " + std::to_string(d) + " instructions per " +
			       (step == 1 ? "byte" : "16 bytes") + ", want " + std::to_string(want) + ": " +
			       id(n + step, a, b) + " against n=" + std::to_string(n);
		};
		std::string s;
		// The steps 1 to 2, 2 to 3, 5 to 6 and 6 to 7 each add one byte round. Those from 3 to 4
		// and 4 to 5 are left out because the 4-byte load comes in at 4.
		for (size_t n : {1, 2, 5, 6})
			if (n + 1 <= maxn && !(s = bad("byte loop", n, 1, 5)).empty())
				return s;
		// Both lengths must lie on the same side of 128, where the block loop's start changes: 112
		// against 128 is compared, 113 against 129 is not.
		for (size_t n = 33; n + 16 <= maxn; n++)
			if ((n > 128 || n + 16 <= 128) && !(s = bad("block loop", n, 16, 6)).empty())
				return s;
	}
	return "";
}

// Equal ranges get all 256 alignment pairs. Ranges with a difference get one b for each a, which
// moves with n, so 16 consecutive lengths cover all pairs. At n=0 there are no positions, so
// differ is not called.
std::string sweep(Rig &r, size_t lo, size_t hi, Diffs d)
{
	std::string s;
	for (size_t n = lo; n <= hi; n++) {
		for (unsigned a = 0; a < 16; a++)
			for (unsigned b = 0; b < 16; b++)
				if (!(s = r.check(equal(n, a, b))).empty())
					return s;
		if (d == NONE)
			continue;
		for (unsigned a = 0; a < 16; a++) {
			unsigned b = (a + n) % 16;
			std::vector<size_t> ps;
			if (d == EVERY)
				for (size_t p = 0; p < n; p++)
					ps.push_back(p);
			else
				ps = seams(n, a, 4);
			for (size_t p : ps)
				if (!(s = r.check(differ(n, a, b, p))).empty())
					return s;
		}
	}
	return "";
}

} // namespace trace
