// bench: what __memcmp_aarch64 costs against musl's memcmp and a plain
// word-at-a-time compare.  Instructions per call come from the emulator
// (exact and repeatable), cycles per loop iteration from llvm-mca's
// models of three cores; real time only on AArch64 hardware.  Writes a
// table to stdout and, on request, the CSV, the plot and the report.
#include "emu.h"
#include "loops.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace {

const char *usage = R"(usage: bench [--check] [--quiet] [--csv FILE] [--plot FILE.png]
             [--report FILE.md] [--ours OBJ] [--musl OBJ] [--word OBJ]

Counts the instructions __memcmp_aarch64, musl's memcmp and a word-at-a-time
compare execute per call in the emulator, for n = 0..64, 96, 128, 129, 256,
1024, 4096 and 65536, equal ranges and a difference in the last byte, first
pointer at 0, 1 and 3 modulo 16; models their loops with llvm-mca-19; times
them on AArch64 hardware.

  --check        also require of __memcmp_aarch64: 6 instructions per 16 bytes
                 in the block loop, at most 0.4 per byte at n = 4096, 5 per
                 byte in the byte loop, one count for each of n = 8..16 and
                 n = 17..32
  --quiet        no tables on stdout, only the llvm-mca version and the
                 reading of the figures
  --csv FILE     every figure as CSV
  --plot FILE    instructions per call against n, as PNG (gnuplot)
  --report FILE  the report in Markdown; the plot and CSV go beside it as
                 .png and .csv unless given
  --ours, --musl, --word OBJ
                 the objects to measure instead of those of the build

Exit status: 0 measured (and the checks held); 1 a routine returned a wrong
result or a check failed; 2 a tool or an object could not be used.
)";

struct Peer {
	const char *key, *symbol, *label, *prose; // label for the plot's key
	std::string object;
};

constexpr unsigned OFFSETS[] = {0, 1, 3};
constexpr const char *CPUS[] = {"neoverse-n1", "neoverse-n2", "neoverse-v1"};
constexpr size_t BIG = 4096;

std::vector<size_t> ladder()
{
	std::vector<size_t> v;
	for (size_t n = 0; n <= 64; n++)
		v.push_back(n);
	for (size_t n : {96, 128, 129, 256, 1024, 4096, 65536})
		v.push_back(n);
	return v;
}

struct Row {
	bool last; // the last byte differs; else the ranges are equal
	unsigned off;
	size_t n;
	uint64_t c[3];
};

// The figures, looked up by case, offset and length.
struct Data {
	std::vector<Row> rows; // by offset, then length, then case
	Data()
	{
		for (unsigned off : OFFSETS)
			for (size_t n : ladder())
				for (bool last : {false, true})
					if (n || !last)
						rows.push_back({last, off, n, {0, 0, 0}});
	}
	const Row *get(bool last, unsigned off, size_t n) const
	{
		for (auto &r : rows)
			if (r.last == last && r.off == off && r.n == n)
				return &r;
		return nullptr;
	}
	uint64_t at(int p, bool last, unsigned off, size_t n) const { return get(last, off, n)->c[p]; }
};

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
	char b[512];
	va_list ap;
	va_start(ap, f);
	vsnprintf(b, sizeof b, f, ap);
	va_end(ap);
	return b;
}

std::string where(bool last, unsigned off, size_t n)
{
	return fmt("n = %zu, %s, first pointer at %u mod 16", n, last ? "last byte differing" : "equal",
	           off);
}

// Fills column P of D with the instructions PEER executes per call;
// returns "" or why not, with STATUS 1 when the routine is wrong.
std::string measure(const Peer &peer, int p, Data &d, int &status)
{
	status = 2;
	emu::Function f;
	std::string e = emu::load_function(peer.object, peer.symbol, f);
	if (!e.empty())
		return e;
	emu::Machine m(f);
	if (!m.error().empty())
		return m.error();
	const size_t max = 65536;
	const uint64_t span = 0x30000, a0 = emu::DATA + 0x10000, b0 = emu::DATA + 0x110000;
	if (!(e = m.map(emu::DATA, span)).empty() || !(e = m.map(emu::DATA + 0x100000, span)).empty())
		return e;
	std::vector<uint8_t> pat(max);
	for (size_t i = 0; i < max; i++)
		pat[i] = 'a' + i % 23;
	// 0x80 against 0x7f: the top bit must count as unsigned.
	const uint8_t hi = 0x80, lo = 0x7f;
	emu::Call c;
	unsigned off = ~0u;
	for (Row &r : d.rows) {
		uint64_t a = a0 + r.off, b = b0, k = r.n - 1;
		if (r.off != off && !(m.write(a, pat.data(), max) && m.write(b, pat.data(), max)))
			return "cannot write the ranges";
		off = r.off;
		if (r.last && !(m.write(a + k, &hi, 1) && m.write(b + k, &lo, 1)))
			return "cannot write the differing bytes";
		m.call({a, b, r.n}, c, 16 * max + 1000);
		if (r.last && !(m.write(a + k, &pat[k], 1) && m.write(b + k, &pat[k], 1)))
			return "cannot restore the differing bytes";
		int res = (int)(uint32_t)c.x0;
		status = 1;
		if (!c.stop.empty())
			return fmt("%s did not return (%s): %s", peer.symbol, where(r.last, r.off, r.n).c_str(),
			           c.stop.c_str());
		if (r.last ? res <= 0 : res != 0)
			return fmt("%s returned %d for %s; want %s", peer.symbol, res,
			           where(r.last, r.off, r.n).c_str(), r.last ? "> 0" : "0");
		status = 2;
		r.c[p] = c.insns;
	}
	status = 0;
	return "";
}

// Returns the cost rules of __memcmp_aarch64 (column 0) that D breaks,
// one line each, naming the first case that breaks it.
std::string check(const Data &d)
{
	auto ours = [&](bool last, unsigned off, size_t n) { return (double)d.at(0, last, off, n); };
	std::string loop, dense, bytes, flat;
	for (unsigned off : OFFSETS) {
		double g = ours(false, off, BIG) - ours(false, off, 1024);
		if (loop.empty() && g != 6 * (BIG - 1024) / 16)
			loop = fmt("bench: block loop: __memcmp_aarch64 grows by %.0f instructions from n = 1024 "
			           "to %zu (equal, first pointer at %u mod 16), %.2f per 16 bytes; want 6 per 16 "
			           "bytes\n",
			           g, BIG, off, g * 16 / (BIG - 1024));
		for (bool last : {false, true}) {
			double pb = ours(last, off, BIG) / BIG;
			if (dense.empty() && pb > 0.4)
				dense = fmt("bench: __memcmp_aarch64 executes %.3f instructions per byte at %s; want "
				            "at most 0.4\n",
				            pb, where(last, off, BIG).c_str());
		}
		for (size_t n : {1, 2, 5, 6}) {
			double g = ours(false, off, n + 1) - ours(false, off, n);
			if (bytes.empty() && g != 5)
				bytes = fmt("bench: byte loop: __memcmp_aarch64 grows by %.0f instructions from n = "
				            "%zu to %zu (equal, first pointer at %u mod 16); want 5 per byte\n",
				            g, n, n + 1, off);
		}
		for (auto [lo, hi] : {std::pair<size_t, size_t>{8, 16}, {17, 32}})
			for (size_t n = lo + 1; n <= hi && flat.empty(); n++)
				if (ours(false, off, n) != ours(false, off, lo))
					flat = fmt("bench: __memcmp_aarch64 executes %.0f instructions at n = %zu but "
					           "%.0f at n = %zu (equal, first pointer at %u mod 16): lengths %zu to "
					           "%zu take no loop, so one count\n",
					           ours(false, off, lo), lo, ours(false, off, n), n, off, lo, hi);
	}
	return loop + dense + bytes + flat;
}

std::string per_byte(uint64_t c, size_t n)
{
	return n ? fmt("%.3f", (double)c / n) : "";
}

std::string ratio(uint64_t a, uint64_t b)
{
	return b ? fmt("%.3f", (double)a / b) : "";
}

// Prints every row of D, by case and offset.
void table(const Data &d, const Peer *peers)
{
	for (bool last : {false, true})
		for (unsigned off : OFFSETS) {
			printf("\ninstructions per call, %s, first pointer at %u mod 16, second aligned\n",
			       last ? "last byte differing" : "equal ranges", off);
			printf("%6s %9s %9s %9s %8s %8s %8s %10s %10s\n", "n", peers[0].key, peers[1].key,
			       peers[2].key, "ours/B", "musl/B", "word/B", "ours:musl", "ours:word");
			for (auto &r : d.rows) {
				if (r.last != last || r.off != off)
					continue;
				printf("%6zu %9llu %9llu %9llu %8s %8s %8s %10s %10s\n", r.n,
				       (unsigned long long)r.c[0], (unsigned long long)r.c[1],
				       (unsigned long long)r.c[2], per_byte(r.c[0], r.n).c_str(),
				       per_byte(r.c[1], r.n).c_str(), per_byte(r.c[2], r.n).c_str(),
				       ratio(r.c[0], r.c[1]).c_str(), ratio(r.c[0], r.c[2]).c_str());
			}
		}
	printf("\n(ours:PEER is ours divided by the peer's count: below 1 ours executes fewer)\n");
}

// Writes every row of D to PATH; returns false when it cannot.
bool csv(const Data &d, const std::string &path)
{
	std::ofstream o(path);
	o << "case,offset,n,ours,musl,word,ours_per_byte,musl_per_byte,word_per_byte,ours_over_musl,"
	     "ours_over_word\n";
	for (auto &r : d.rows)
		o << (r.last ? "last" : "equal") << ',' << r.off << ',' << r.n << ',' << r.c[0] << ','
		  << r.c[1] << ',' << r.c[2] << ',' << per_byte(r.c[0], r.n) << ',' << per_byte(r.c[1], r.n)
		  << ',' << per_byte(r.c[2], r.n) << ',' << ratio(r.c[0], r.c[1]) << ','
		  << ratio(r.c[0], r.c[2]) << '\n';
	return o.flush().good();
}

// Draws instructions per call against n (equal, aligned) into PATH.
std::string plot(const Data &d, const Peer *peers, const std::string &path)
{
	if (path.find('\'') != std::string::npos)
		return "cannot plot into a path with a quote: " + path;
	char dat[] = "/tmp/bench-plot.XXXXXX";
	int fd = mkstemp(dat);
	if (fd < 0)
		return "cannot write a scratch file in /tmp";
	std::string s;
	for (auto &r : d.rows)
		if (!r.last && r.off == 0 && r.n > 0)
			s += fmt("%zu %llu %llu %llu\n", r.n, (unsigned long long)r.c[0],
			         (unsigned long long)r.c[1], (unsigned long long)r.c[2]);
	bool ok = write(fd, s.data(), s.size()) == (ssize_t)s.size();
	close(fd);
	std::string gp = std::string(dat) + ".gp";
	std::ofstream g(gp);
	g << "set terminal pngcairo size 960,640 font 'sans,11'\n"
	  << "set output '" << path << "'\n"
	  << "set title 'memcmp: instructions per call, equal ranges, both pointers aligned (emulated)'\n"
	  << "set logscale x 2\nset logscale y 10\nset grid\nset key top left\n"
	  << "set xlabel 'n (bytes)'\nset ylabel 'instructions per call'\n"
	  << "set format x '2^{%L}'\nset format y '10^{%L}'\nset xrange [1:65536]\n"
	  << "plot '" << dat << "' using 1:2 with linespoints lw 2 pt 7 ps 0.6 title '" << peers[0].label
	  << "' noenhanced, \\\n     '' using 1:3 with linespoints lw 2 pt 5 ps 0.6 title '" << peers[1].label
	  << "' noenhanced, \\\n     '' using 1:4 with linespoints lw 2 pt 9 ps 0.6 title '" << peers[2].label
	  << "' noenhanced\n";
	g.close();
	std::string out;
	int st = ok && g ? loops::run("gnuplot '" + gp + "' 2>&1", out) : -2;
	unlink(dat);
	unlink(gp.c_str());
	if (st == -2)
		return "cannot write the plot's data in /tmp";
	if (st != 0)
		return "gnuplot failed on " + path + ": " + out.substr(0, out.find('\n'));
	return "";
}

struct Modelled {
	int peer;
	loops::Loop loop;
	std::vector<loops::Model> cpus;
};

// Fills OUT with the loops of the three routines and llvm-mca's figures
// for each on every CPU; returns "" or why not.
std::string model(const Peer *peers, std::vector<Modelled> &out)
{
	for (int p = 0; p < 3; p++) {
		std::vector<loops::Loop> ls;
		std::string e = loops::find(peers[p].object, peers[p].symbol, ls);
		if (!e.empty())
			return e;
		for (auto &l : ls)
			out.push_back({p, l, std::vector<loops::Model>(std::size(CPUS))});
	}
	// Each run of llvm-mca is on its own; run them side by side.
	std::vector<std::future<std::string>> runs;
	for (auto &m : out)
		for (size_t c = 0; c < std::size(CPUS); c++)
			runs.push_back(std::async(std::launch::async, [&m, c] {
				return loops::model(m.loop, CPUS[c], m.cpus[c]);
			}));
	std::string e;
	for (auto &r : runs) {
		std::string x = r.get();
		if (e.empty())
			e = x;
	}
	return e;
}

double per16(double cycles, unsigned bytes)
{
	return bytes ? cycles * 16 / bytes : 0;
}

size_t insns(const loops::Loop &l)
{
	size_t k = 0;
	for (auto &i : l.body)
		k += !i.mnem.empty();
	return k;
}

// Prints the figures of every loop on every CPU.
void mca_table(const std::vector<Modelled> &ms, const Peer *peers, const std::string &ver)
{
	printf("\nllvm-mca: %s; cycles per iteration of each loop as the object has it\n", ver.c_str());
	printf("%-5s %-6s %5s %6s %-12s %8s %8s %8s %8s %10s %10s\n", "", "loop", "insns", "B/iter",
	       "cpu", "cyc/iter", "lifted", "cyc/16B", "B/cycle", "bound/16B", "loop/bound");
	for (auto &m : ms)
		for (auto &c : m.cpus)
			printf("%-5s %-6s %5zu %6u %-12s %8.2f %8.2f %8.2f %8.2f %10.2f %10.2f\n", peers[m.peer].key,
			       m.loop.kind.c_str(), insns(m.loop),
			       m.loop.bytes, c.cpu.c_str(), c.cycles, c.lifted, per16(c.cycles, m.loop.bytes),
			       m.loop.bytes / c.cycles, per16(c.bound, m.loop.bytes), c.cycles / c.bound);
	printf("(lifted: -dispatch=%u; bound: the loop's loads alone in the same model)\n",
	       ms.empty() || ms[0].cpus.empty() ? 0 : ms[0].cpus[0].lifted_width);
}

// Real time, on AArch64 hardware only: routine, n, ns per call.
struct Timed {
	std::string key;
	size_t n;
	double ns;
};

std::string machine()
{
	utsname u;
	return uname(&u) == 0 ? u.machine : "unknown";
}

// Fills T from the native timing program; returns "" or why there is none.
std::string timing(std::vector<Timed> &t)
{
	std::string m = machine();
	if (m != "aarch64")
		return "real timing skipped: this host is " + m +
		       " (uname -m), so the routines run only in an emulator, whose time measures the "
		       "emulator and not the routine";
#ifdef BENCH_TIMER
	std::string out;
	if (loops::run(std::string(BENCH_TIMER) + " 2>&1", out) != 0)
		return "real timing failed: " + out.substr(0, out.find('\n'));
	std::istringstream s(out);
	for (std::string k; s >> k;) {
		Timed x{k, 0, 0};
		if (!(s >> x.n >> x.ns))
			return "real timing: cannot read the timer's output";
		t.push_back(x);
	}
	return "";
#else
	return "real timing skipped: the timing program was not built (configure on AArch64)";
#endif
}

// Lists a sorted set of lengths as ranges: "0-3, 8".
std::string ranges(const std::vector<size_t> &v)
{
	std::string s;
	for (size_t i = 0; i < v.size();) {
		size_t j = i;
		while (j + 1 < v.size() && v[j + 1] == v[j] + 1)
			j++;
		s += (s.empty() ? "" : ", ") + std::to_string(v[i]) +
		     (j > i ? (j == i + 1 ? ", " : "-") + std::to_string(v[j]) : "");
		i = j + 1;
	}
	return s;
}

// The generated reading of the figures, as Markdown bullets.
std::string reading(const Data &d, const Peer *peers, const std::vector<Modelled> &ms)
{
	std::string s;
	uint64_t o = d.at(0, false, 0, BIG), mu = d.at(1, false, 0, BIG), w = d.at(2, false, 0, BIG);
	s += fmt("- At n = %zu (equal ranges, aligned) %s executes %llu instructions, %.3f per byte: "
	         "%.1f times fewer than %s (%.2f per byte) and %.1f times fewer than %s (%.2f per "
	         "byte).\n",
	         BIG, peers[0].symbol, (unsigned long long)o, (double)o / BIG, (double)mu / o,
	         peers[1].prose, (double)mu / BIG, (double)w / o, peers[2].prose, (double)w / BIG);
	for (int p = 1; p < 3; p++) {
		std::vector<size_t> worse, tie;
		double worst = 0;
		size_t wn = 0;
		for (size_t n : ladder()) {
			bool more = false, same = false;
			for (auto &r : d.rows)
				if (r.n == n) {
					more |= r.c[0] > r.c[p];
					same |= r.c[0] == r.c[p];
					if ((double)r.c[0] / r.c[p] > worst)
						worst = (double)r.c[0] / r.c[p], wn = n;
				}
			if (more)
				worse.push_back(n);
			else if (same)
				tie.push_back(n);
		}
		size_t from = 0;
		for (size_t n : ladder())
			if (std::find(worse.begin(), worse.end(), n) != worse.end() ||
			    std::find(tie.begin(), tie.end(), n) != tie.end())
				from = n + 1;
		if (worse.empty())
			s += fmt("- Against %s, %s never executes more instructions", peers[p].prose,
			         peers[0].symbol);
		else
			s += fmt("- Against %s, %s executes more instructions at n = %s (at worst %.2f times as "
			         "many, at n = %zu)",
			         peers[p].prose, peers[0].symbol, ranges(worse).c_str(), worst, wn);
		if (!tie.empty())
			s += fmt(", as many at n = %s", ranges(tie).c_str());
		s += fmt("; fewer at every length from %zu on, in every case and alignment measured.\n", from);
	}
	for (auto &m : ms) {
		if (m.peer != 0 || m.loop.kind != "block")
			continue;
		for (auto &c : m.cpus) {
			double loop = per16(c.cycles, m.loop.bytes), bound = per16(c.bound, m.loop.bytes);
			double musl = 0;
			for (auto &x : ms)
				if (x.peer == 1)
					for (auto &y : x.cpus)
						if (y.cpu == c.cpu)
							musl = std::max(musl, per16(y.cycles, x.loop.bytes));
			s += fmt("- %s: the block loop models at %.2f cycles per 16 bytes (%.2f bytes per "
			         "cycle), %s the %.2f its two pair loads alone need (%+.0f%%); musl's loop "
			         "needs %.1f cycles per 16 bytes, %.1f times as many.\n",
			         c.cpu.c_str(), loop, 16 / loop,
			         loop <= bound * 1.01 ? "at" : "above", bound, (loop / bound - 1) * 100, musl,
			         musl / loop);
		}
	}
	return s;
}

std::string relative(const std::string &path, const std::string &from)
{
	auto dir = [](const std::string &p) {
		auto k = p.rfind('/');
		return k == std::string::npos ? std::string() : p.substr(0, k + 1);
	};
	std::string d = dir(from);
	return !d.empty() && path.compare(0, d.size(), d) == 0 ? path.substr(d.size()) : path;
}

std::string code(const loops::Loop &l)
{
	std::string s;
	for (auto &i : l.body)
		if (!i.mnem.empty())
			s += fmt("%6lx:\t%s\t%s\n", i.addr, i.mnem.c_str(), i.shown.c_str());
	return s;
}

bool report(const std::string &path, const Data &d, const Peer *peers,
            const std::vector<Modelled> &ms, const std::string &ver, const std::string &png,
            const std::string &csvpath, const std::vector<Timed> &timed, const std::string &notime)
{
	const char *notes[3] = {
	        "`objects/memcmp.o` of the target build, from `string/aarch64/memcmp.S`",
	        "musl " MUSL_VERSION ": member `" MUSL_MEMBER "` of `" MUSL_ARCHIVE "`, the object a static link against "
	        "the system's musl takes today (plain C, a byte at a time)",
	        "a word-at-a-time compare, `host/bench/word_memcmp.cc`, " WORD_COMPILER " " WORD_FLAGS ": 8-byte loads, byte "
	        "reversal of the first differing word, a byte loop for the rest",
	};
	std::ostringstream o;
	o << "# Performance of __memcmp_aarch64\n\n"
	  << "Generated by `host/bench/bench` (`./run --bench`); do not edit by hand. The figures "
	     "are instruction counts from the emulator, exact and repeatable, and cycle estimates "
	     "from llvm-mca's scheduling models. These machines have no AArch64 hardware and time "
	     "under emulation says nothing about the routine, so no figure here is a timing unless "
	     "the section on real time says otherwise.\n\n"
	  << "## The routines\n\n"
	  << "| name | function | what it is |\n|---|---|---|\n";
	for (int p = 0; p < 3; p++)
		o << "| " << peers[p].key << " | `" << peers[p].symbol << "` | " << notes[p] << " |\n";
	o << "\nEach is called as a function in Unicorn with the first pointer at 0, 1 or 3 modulo "
	     "16 and the second aligned, on equal ranges and on ranges whose last bytes differ "
	     "(0x80 against 0x7f). Every call's result is checked before its count is used.\n\n"
	  << "## Reading\n\n" << reading(d, peers, ms) << "\n"
	  << "## Instructions per call\n\n"
	  << "Equal ranges, both pointers aligned; ours ÷ peer below 1 means ours executes fewer. "
	     "Every length, alignment and case is in [" << relative(csvpath, path) << "]("
	  << relative(csvpath, path) << ").\n\n"
	  << "| n | ours | musl | word | ours/byte | musl/byte | word/byte | ours ÷ musl | ours ÷ word |\n"
	  << "|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n";
	for (size_t n : {0, 1, 2, 3, 4, 7, 8, 15, 16, 17, 31, 32, 33, 48, 64, 96, 128, 129, 256, 1024,
	                 4096, 65536}) {
		const Row *r = d.get(false, 0, n);
		o << "| " << n << " | " << r->c[0] << " | " << r->c[1] << " | " << r->c[2] << " | "
		  << per_byte(r->c[0], n) << " | " << per_byte(r->c[1], n) << " | " << per_byte(r->c[2], n)
		  << " | " << ratio(r->c[0], r->c[1]) << " | " << ratio(r->c[0], r->c[2]) << " |\n";
	}
	o << "\nOurs by alignment of the first pointer and by case (equal, or the last byte "
	     "differing); above 128 bytes the block loop runs from the first pointer's next 16-byte "
	     "boundary.\n\n"
	  << "| n | equal, 0 | equal, 1 | equal, 3 | last, 0 | last, 1 | last, 3 |\n"
	  << "|--:|--:|--:|--:|--:|--:|--:|\n";
	for (size_t n : {1, 7, 16, 32, 33, 64, 128, 129, 256, 4096, 65536}) {
		o << "| " << n;
		for (bool last : {false, true})
			for (unsigned off : OFFSETS)
				o << " | " << d.at(0, last, off, n);
		o << " |\n";
	}
	o << "\n![Instructions per call against n](" << relative(png, path) << ")\n\n"
	  << "## Modelled cycles\n\n"
	  << "`" << ver << "` (each LLVM release changes its models), `llvm-mca-19 -mtriple=aarch64 "
	     "-mcpu=CPU -iterations=10000` on each loop as the build produced it, first with the "
	     "core's dispatch width and then with `-dispatch="
	  << (ms.empty() ? 0 : ms[0].cpus[0].lifted_width)
	  << "`. The bound is what the same model gives for the loop's loads alone: for ours, two "
	     "GPR pair loads per 16 bytes. Per 16 bytes means per byte × 16 for the byte loops.\n\n"
	  << "| routine | loop | instructions | bytes/iteration | CPU | cycles/iteration | with "
	     "dispatch lifted | cycles per 16 B | bytes/cycle | load bound, cycles per 16 B | ÷ "
	     "bound |\n|---|---|--:|--:|---|--:|--:|--:|--:|--:|--:|\n";
	for (auto &m : ms)
		for (auto &c : m.cpus)
			o << fmt("| %s | %s | %zu | %u | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |\n",
			         peers[m.peer].key, m.loop.kind.c_str(), insns(m.loop), m.loop.bytes,
			         c.cpu.c_str(), c.cycles, c.lifted, per16(c.cycles, m.loop.bytes),
			         m.loop.bytes / c.cycles, per16(c.bound, m.loop.bytes), c.cycles / c.bound);
	o << "\nThe loops, as disassembled from the objects (the backward branch closes each):\n\n";
	for (auto &m : ms)
		o << peers[m.peer].key << ", " << m.loop.kind << " loop:\n\n```\n" << code(m.loop)
		  << "```\n\n";
	o << "## Real time\n\n";
	if (timed.empty())
		o << notime << ".\n";
	else {
		o << "Median of many repetitions on this host (" << machine()
		  << "), equal ranges, aligned.\n\n| n | ours ns | musl ns | word ns | ours B/ns | "
		     "musl B/ns | word B/ns |\n|--:|--:|--:|--:|--:|--:|--:|\n";
		std::map<size_t, std::map<std::string, double>> by;
		for (auto &t : timed)
			by[t.n][t.key] = t.ns;
		for (auto &[n, v] : by) {
			o << "| " << n;
			for (int p = 0; p < 3; p++)
				o << fmt(" | %.2f", v[peers[p].key]);
			for (int p = 0; p < 3; p++)
				o << (n && v[peers[p].key] > 0 ? fmt(" | %.2f", n / v[peers[p].key]) : " | ");
			o << " |\n";
		}
	}
	std::ofstream f(path);
	f << o.str();
	return f.flush().good();
}

std::string stem(const std::string &p)
{
	auto dot = p.rfind('.');
	auto slash = p.rfind('/');
	return dot != std::string::npos && (slash == std::string::npos || dot > slash) ? p.substr(0, dot)
	                                                                               : p;
}

} // namespace

int main(int argc, char **argv)
{
	Peer peers[3] = {
	        {"ours", "__memcmp_aarch64", "__memcmp_aarch64", "__memcmp_aarch64", OURS_OBJECT},
	        {"musl", "memcmp", "musl " MUSL_VERSION " memcmp", "musl's memcmp", MUSL_OBJECT},
	        {"word", "word_memcmp", "word-at-a-time C++ (g++ -O2)", "the word compare",
	         WORD_OBJECT},
	};
	bool want_check = false, quiet = false;
	std::string csvpath, png, md;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		auto value = [&](std::string &v) {
			if (i + 1 >= argc) {
				fprintf(stderr, "bench: %s needs a value (see bench --help)\n", a.c_str());
				exit(2);
			}
			v = argv[++i];
		};
		if (a == "--check")
			want_check = true;
		else if (a == "--quiet")
			quiet = true;
		else if (a == "--csv")
			value(csvpath);
		else if (a == "--plot")
			value(png);
		else if (a == "--report")
			value(md);
		else if (a == "--ours")
			value(peers[0].object);
		else if (a == "--musl")
			value(peers[1].object);
		else if (a == "--word")
			value(peers[2].object);
		else if (a == "-h" || a == "--help") {
			fputs(usage, stdout);
			return 0;
		} else {
			fprintf(stderr, "bench: unknown option '%s' (see bench --help)\n", a.c_str());
			return 2;
		}
	}
	if (!md.empty()) {
		if (png.empty())
			png = stem(md) + ".png";
		if (csvpath.empty())
			csvpath = stem(md) + ".csv";
	}

	Data d;
	for (int p = 0; p < 3; p++) {
		int st;
		std::string e = measure(peers[p], p, d, st);
		if (!e.empty()) {
			fprintf(stderr, "bench: %s%s\n", e.c_str(),
			        st == 1 ? ": no figures for a wrong routine" : "");
			return st;
		}
	}
	if (!quiet)
		table(d, peers);

	std::string ver = loops::mca_version();
	if (ver.empty()) {
		fprintf(stderr, "bench: llvm-mca-19 does not run (install llvm-19)\n");
		return 2;
	}
	std::vector<Modelled> ms;
	std::string e = model(peers, ms);
	if (!e.empty()) {
		fprintf(stderr, "bench: %s\n", e.c_str());
		return 2;
	}
	if (!quiet)
		mca_table(ms, peers, ver);
	else
		printf("llvm-mca: %s\n", ver.c_str());

	std::vector<Timed> timed;
	std::string notime = timing(timed);
	if (!timed.empty() && !quiet) {
		printf("\nreal time on %s, equal ranges, aligned: median ns per call (bytes per ns)\n",
		       machine().c_str());
		for (auto &t : timed)
			printf("%-5s %6zu %10.2f ns %8.2f B/ns\n", t.key.c_str(), t.n, t.ns,
			       t.ns > 0 ? t.n / t.ns : 0.0);
	} else if (timed.empty())
		printf("\n%s\n", notime.c_str());

	if (!csvpath.empty() && !csv(d, csvpath)) {
		fprintf(stderr, "bench: cannot write %s\n", csvpath.c_str());
		return 2;
	}
	if (!png.empty() && !(e = plot(d, peers, png)).empty()) {
		fprintf(stderr, "bench: %s\n", e.c_str());
		return 2;
	}
	if (!md.empty() && !report(md, d, peers, ms, ver, png, csvpath, timed, notime)) {
		fprintf(stderr, "bench: cannot write %s\n", md.c_str());
		return 2;
	}

	std::string r = reading(d, peers, ms);
	printf("\n%s", r.c_str());
	for (auto *p : {&csvpath, &png, &md})
		if (!p->empty())
			printf("wrote %s\n", p->c_str());
	if (want_check) {
		std::string bad = check(d);
		if (!bad.empty()) {
			fputs(bad.c_str(), stdout);
			return 1;
		}
		printf("bench: checks held: 6 instructions per 16 bytes in the block loop, at most 0.4 "
		       "per byte at n = %zu, 5 per byte in the byte loop, no loop at n = 8..32\n",
		       BIG);
	}
	return 0;
}
