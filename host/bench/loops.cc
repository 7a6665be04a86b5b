/*
 * Finds the loops of a function in an object file and has llvm-mca price them. find() disassembles
 * the object, keeps the named function's instructions and cuts out each stretch closed by a
 * backward conditional branch, with its branch targets rewritten to local labels. model() turns
 * such a loop back into assembly through source() and runs llvm-mca on it three times. The
 * external tools all go through run(), and find() and model() report failure as a message, with an
 * empty string for success.
 */
#include "loops.h"

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace loops {

namespace {

constexpr unsigned ITERATIONS = 10000;
constexpr unsigned LIFTED = 1000; // dispatch width that no core reaches

// Closes the quotes around an embedded quote, escapes it and reopens them: it's becomes 'it'\''s'.
std::string quote(const std::string &s)
{
	std::string q = "'";
	for (char c : s)
		q += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return q + "'";
}

bool conditional(const std::string &m)
{
	return m.compare(0, 2, "b.") == 0 || m == "cbz" || m == "cbnz" || m == "tbz" || m == "tbnz";
}

// Returns the bytes a load reads, 0 for anything else.
unsigned width(const std::string &m, const std::string &ops)
{
	if (m.compare(0, 2, "ld") != 0 || ops.empty())
		return 0;
	// These mnemonics settle the size before the register letter is read: ldrb w3 names a 4-byte
	// register but loads 1 byte.
	if (m == "ldrb" || m == "ldurb" || m == "ldrsb" || m == "ldursb")
		return 1;
	if (m == "ldrh" || m == "ldurh" || m == "ldrsh" || m == "ldursh")
		return 2;
	if (m == "ldrsw" || m == "ldursw")
		return 4;
	// The first operand's register letter gives the size, doubled for pairs: ldp x4, x5 counts 16,
	// ldr w4 counts 4.
	unsigned r = 0;
	switch (ops[0]) {
	case 'q': r = 16; break;
	case 'x': case 'd': r = 8; break;
	case 'w': case 's': r = 4; break;
	case 'h': r = 2; break;
	case 'b': r = 1; break;
	}
	if (m == "ldp" || m == "ldnp")
		return 2 * r;
	return m == "ldr" || m == "ldur" ? r : 0;
}

// Writes TEXT to a fresh temporary file; returns its name, "" on failure.
std::string scratch(const std::string &text)
{
	// mkstemp writes the final name into this array; the caller removes the file.
	char name[] = "/tmp/bench-mca.XXXXXX";
	int fd = mkstemp(name);
	if (fd < 0)
		return "";
	bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
	close(fd);
	if (!ok) {
		unlink(name);
		return "";
	}
	return name;
}

struct Mca {
	double cycles = 0;
	unsigned width = 0;
};

// A DISPATCH of 0 leaves the core's own width in force.
std::string mca(const std::string &src, const std::string &cpu, unsigned dispatch, Mca &r)
{
	std::string f = scratch(src);
	if (f.empty())
		return "cannot write a scratch file in /tmp";
	std::string cmd = "llvm-mca-19 -mtriple=aarch64 -mcpu=" + quote(cpu) +
	                  " -iterations=" + std::to_string(ITERATIONS) +
	                  (dispatch ? " -dispatch=" + std::to_string(dispatch) : std::string()) + " " +
	                  f;
	std::string out;
	int st = run(cmd + " 2>&1", out);
	unlink(f.c_str());
	if (st != 0)
		return cmd + " failed: " + out.substr(0, out.find('\n'));
	std::smatch m;
	unsigned long its = 0, total = 0;
	if (std::regex_search(out, m, std::regex("Iterations: +([0-9]+)")))
		its = std::stoul(m[1]);
	if (std::regex_search(out, m, std::regex("Total Cycles: +([0-9]+)")))
		total = std::stoul(m[1]);
	if (std::regex_search(out, m, std::regex("Dispatch Width: +([0-9]+)")))
		r.width = std::stoul(m[1]);
	if (!its || !total)
		return cmd + ": no cycle count in its output";
	// The average over the run: 25000 cycles in 10000 iterations give 2.5.
	r.cycles = (double)total / its;
	return "";
}

} // namespace

// Returns the command's exit status, 128 plus the signal number if a signal ended it, or -1 if it
// could not be started or waited for.
int run(const std::string &cmd, std::string &out)
{
	out.clear();
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return -1;
	char buf[4096];
	for (size_t k; (k = fread(buf, 1, sizeof buf, p)) > 0;)
		out.append(buf, k);
	int st = pclose(p);
	return st == -1 ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string find(const std::string &object, const std::string &symbol, std::vector<Loop> &out)
{
	out.clear();
	std::string text;
	std::string cmd = "llvm-objdump-19 -d --no-show-raw-insn " + quote(object);
	if (run(cmd + " 2>&1", text) != 0)
		return cmd + " failed: " + text.substr(0, text.find('\n'));

	static const std::regex head("^[0-9a-f]+ <(.*)>:$");
	static const std::regex line("^ *([0-9a-f]+):\\s+(\\S+)\\s*(.*)$");
	static const std::regex target("(0x[0-9a-f]+) <[^>]*>$");
	std::vector<Insn> fn;
	bool in = false, seen = false;
	std::istringstream s(text);
	for (std::string l; std::getline(s, l);) {
		std::smatch m;
		if (std::regex_match(l, m, head)) {
			in = m[1] == symbol;
			seen |= in;
		} else if (in && std::regex_match(l, m, line)) {
			std::string o = m[3];
			// The target pattern is anchored at the end of the operands, so a trailing comment or
			// blank would hide a branch target.
			auto c = o.find("//");
			if (c != std::string::npos)
				o = o.substr(0, c);
			while (!o.empty() && isspace((unsigned char)o.back()))
				o.pop_back();
			// The operands are stored twice: the first copy is rewritten for llvm-mca, the second
			// stays as disassembled for display.
			fn.push_back({std::stoul(m[1], nullptr, 16), m[2], o, o});
		}
	}
	if (!seen)
		return object + ": no function " + symbol + " in its disassembly";

	for (size_t i = 0; i < fn.size(); i++) {
		std::smatch m;
		if (!conditional(fn[i].mnem) || !std::regex_search(fn[i].ops, m, target))
			continue;
		unsigned long to = std::stoul(m[1], nullptr, 16);
		if (to > fn[i].addr)
			continue;
		Loop lp{to, fn[i].addr, {}, 0, ""};
		unsigned widest = 0;
		bool exits = false, through = true;
		for (size_t j = 0; j <= i; j++) {
			if (fn[j].addr < to)
				continue;
			Insn x = fn[j];
			// A body runs through to its branch: a return or a jump inside
			// makes the branch a jump back into other code, not a loop.
			through &= x.mnem != "ret" && x.mnem != "b" && x.mnem != "br";
			std::smatch t;
			if (std::regex_search(x.ops, t, target)) {
				bool back = std::stoul(t[1], nullptr, 16) == to;
				// Other targets lie outside the extracted text or have no label in it, so they
				// share one exit label.
				exits |= !back;
				x.ops = x.ops.substr(0, t.position(0)) + (back ? ".Lloop" : ".Lexit");
			}
			unsigned w = width(x.mnem, x.ops);
			lp.bytes += w;
			widest = std::max(widest, w);
			lp.body.push_back(x);
		}
		if (!through)
			continue;
		// The empty mnemonic marks a label, which source() prints bare. A64 instructions take 4
		// bytes, hence the address.
		if (exits)
			lp.body.push_back({lp.end + 4, "", ".Lexit:", ""});
		// Each iteration loads the same bytes from both ranges.
		lp.bytes /= 2;
		// Two ldp of x registers add up to 32 bytes, halved to 16 per range; the widest load is
		// 16, so the kind is "block".
		lp.kind = widest >= 16 ? "block" : widest == 8 ? "word" : widest == 1 ? "byte" : "other";
		out.push_back(lp);
	}
	if (out.empty())
		return object + ": " + symbol + " has no loop (no conditional branch backwards)";
	return "";
}

std::string source(const Loop &l, bool loads_only)
{
	std::string s = loads_only ? "" : ".Lloop:\n";
	for (auto &i : l.body) {
		// Dropping branches and labels leaves only the loads, whose cost model() takes as the
		// bound.
		if (loads_only && width(i.mnem, i.ops) == 0)
			continue;
		s += i.mnem.empty() ? i.ops + "\n" : "\t" + i.mnem + (i.ops.empty() ? "" : "\t" + i.ops) + "\n";
	}
	return s;
}

std::string model(const Loop &l, const std::string &cpu, Model &r)
{
	r = Model{};
	r.cpu = cpu;
	Mca a, b, c;
	std::string e;
	// The first failure skips the remaining runs and leaves the figures in R unset.
	if (!(e = mca(source(l), cpu, 0, a)).empty() || !(e = mca(source(l), cpu, LIFTED, b)).empty() ||
	    !(e = mca(source(l, true), cpu, 0, c)).empty())
		return e;
	r.cycles = a.cycles;
	r.width = a.width;
	r.lifted = b.cycles;
	r.lifted_width = b.width;
	r.bound = c.cycles;
	return "";
}

// Returns the first output line that mentions a version, without its indentation; empty if the
// tool fails or prints none.
std::string mca_version()
{
	std::string out;
	if (run("llvm-mca-19 --version 2>&1", out) != 0)
		return "";
	std::istringstream s(out);
	for (std::string l; std::getline(s, l);)
		if (l.find("version") != std::string::npos) {
			l.erase(0, l.find_first_not_of(" \t"));
			return l;
		}
	return "";
}

} // namespace loops
