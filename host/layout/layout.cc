/*
 * Reads one AArch64 ELF64 file and checks how a named routine is laid out, which registers it
 * touches, and how the file's notes and call-frame entries describe it. check() drives everything:
 * load copies the file, decode turns the symbol's bytes into instructions indexed by address, and
 * the check_ functions add sentences to a shared Issues map under a property's name. Found passes
 * positions between them, so check_ordering has to run before check_short. Unreadable input throws
 * Bad, which ends the run with an error, except while frame entries are parsed, where it becomes
 * one more issue. The map is then turned into the report's faults.
 */
#include "layout.h"

#include <capstone/capstone.h>
#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

namespace layout {

// These names are the keys of Issues, and check() walks this list to build the report. An issue
// filed under a name that is not here would be dropped, and the order here is the order of the
// faults.
const std::vector<std::string> properties = {
	"symbol", "code section", "entry alignment", "landing pad",
	"block loop", "byte loop", "short path", "ordering step",
	"call frames", "stack", "callee-saved registers",
	"BTI note", "GNU-stack note",
};

namespace {

// Thrown when the file cannot be read as expected. It does not derive from std::exception, so it
// must be caught by its own type.
struct Bad {
	std::string what;
};

using Issues = std::map<std::string, std::vector<std::string>>;

std::string hex(uint64_t v)
{
	char b[24];
	snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
	return b;
}

std::string join(const std::vector<std::string> &v, const char *sep)
{
	std::string s;
	for (auto &e : v)
		s += (s.empty() ? "" : sep) + e;
	return s;
}

// Owns the file's bytes. Pointers from bytes() lead into d and hold only while this object lives
// and d is not resized.
struct Obj {
	std::vector<uint8_t> d;
	Elf64_Ehdr eh;
	std::vector<Elf64_Shdr> sh;
};

template <class T> T get(const Obj &o, uint64_t off)
{
	T v;
	// Subtracting after the first test avoids off + sizeof v, which could wrap for a huge offset
	// and pass. The copy below is by memcpy because the offset need not be aligned.
	if (off > o.d.size() || o.d.size() - off < sizeof v)
		throw Bad{"truncated at " + hex(off)};
	memcpy(&v, o.d.data() + off, sizeof v);
	return v;
}

// Bytes of section S; a NOBITS section has none.
std::pair<const uint8_t *, size_t> bytes(const Obj &o, const Elf64_Shdr &s)
{
	if (s.sh_type == SHT_NOBITS)
		return {nullptr, 0};
	if (s.sh_offset > o.d.size() || o.d.size() - s.sh_offset < s.sh_size)
		throw Bad{"section at " + hex(s.sh_offset) + " runs past the end of the file"};
	return {o.d.data() + s.sh_offset, s.sh_size};
}

// Reads the NUL-terminated string at OFF of string table section IDX.
std::string str(const Obj &o, size_t idx, uint64_t off)
{
	if (idx >= o.sh.size())
		throw Bad{"string table index " + std::to_string(idx) + " out of range"};
	auto [p, n] = bytes(o, o.sh[idx]);
	if (off >= n)
		throw Bad{"string offset " + hex(off) + " out of range"};
	// The search stops at the section's end, so a last string without its NUL is reported instead
	// of being read past the table.
	const void *z = memchr(p + off, 0, n - off);
	if (!z)
		throw Bad{"unterminated string at " + hex(off)};
	return std::string((const char *)p + off, (const char *)z);
}

std::string name(const Obj &o, const Elf64_Shdr &s)
{
	return str(o, o.eh.e_shstrndx, s.sh_name);
}

Obj load(const std::string &path)
{
	Obj o;
	std::ifstream f(path, std::ios::binary);
	if (!f)
		throw Bad{"cannot open " + path};
	o.d.assign(std::istreambuf_iterator<char>(f), {});
	// The size is tested first, so the comparison with the magic bytes does not run on a shorter
	// file.
	if (o.d.size() < sizeof o.eh || memcmp(o.d.data(), ELFMAG, SELFMAG))
		throw Bad{path + " is not an ELF file"};
	o.eh = get<Elf64_Ehdr>(o, 0);
	if (o.eh.e_ident[EI_CLASS] != ELFCLASS64 || o.eh.e_ident[EI_DATA] != ELFDATA2LSB ||
	    o.eh.e_machine != EM_AARCH64)
		throw Bad{path + " is not a little-endian AArch64 ELF64 file"};
	// ELF sets e_shnum to 0 when the section count does not fit the field, so files with that
	// extended numbering are refused too. The index test lets name() rely on e_shstrndx.
	if (o.eh.e_shnum == 0 || o.eh.e_shentsize != sizeof(Elf64_Shdr) ||
	    o.eh.e_shstrndx >= o.eh.e_shnum)
		throw Bad{path + " has no usable section header table"};
	for (unsigned i = 0; i < o.eh.e_shnum; i++)
		o.sh.push_back(get<Elf64_Shdr>(o, o.eh.e_shoff + i * sizeof(Elf64_Shdr)));
	return o;
}

// Returns the entries of the first SHT_SYMTAB section and sets STRTAB to the section holding their
// names. Without such a section the result is empty and STRTAB is left as it was; the dynamic
// symbol table is not consulted.
std::vector<Elf64_Sym> symbols(const Obj &o, size_t &strtab)
{
	for (auto &s : o.sh) {
		if (s.sh_type != SHT_SYMTAB)
			continue;
		auto [p, n] = bytes(o, s);
		std::vector<Elf64_Sym> v(n / sizeof(Elf64_Sym));
		if (!v.empty())
			memcpy(v.data(), p, v.size() * sizeof(Elf64_Sym));
		strtab = s.sh_link;
		return v;
	}
	return {};
}

// The ELF notes of section S as (name, type, descriptor).
struct Note {
	std::string name;
	uint32_t type;
	std::vector<uint8_t> desc;
};

std::vector<Note> notes(const Obj &o, const Elf64_Shdr &s)
{
	auto [p, n] = bytes(o, s);
	// Property notes in 64-bit files are aligned to 8, others to 4. With 8, a "GNU" note has a
	// 12-byte header and a 4-byte name, so its descriptor starts at 16; a 16-byte descriptor then
	// ends at 32.
	size_t al = s.sh_addralign == 8 ? 8 : 4;
	auto pad = [al](size_t k) { return (k + al - 1) & ~(al - 1); };
	std::vector<Note> v;
	// The descriptor and the next note start at the section's alignment.
	for (size_t at = 0; n - at >= 12;) {
		uint32_t h[3];
		memcpy(h, p + at, sizeof h);
		size_t d = pad(at + 12 + h[0]), e = d + h[1];
		// The sizes are tested on their own as well as through the ends computed from them, before
		// a single byte of name or descriptor is copied.
		if (h[0] > n || h[1] > n || d > n || e > n)
			throw Bad{"note in " + name(o, s) + " runs past its section"};
		// The stored name size counts the terminating NUL, which is dropped here; size 0 gives an
		// empty name.
		v.push_back({std::string((const char *)p + at + 12, h[0] ? h[0] - 1 : 0), h[2],
		             std::vector<uint8_t>(p + d, p + e)});
		// Clamped because the last note's padding may be absent. Were at to pass n, n - at would
		// wrap to a huge value and the loop would go on.
		at = std::min(pad(e), n);
	}
	return v;
}

// Looks for the two note sections by name. The stack note counts by its presence and its
// executable flag alone, while the property note is parsed down to the AArch64 feature word. If
// several sections share a name, the last one is used.
void check_notes(const Obj &o, Issues &out)
{
	const Elf64_Shdr *prop = nullptr, *stack = nullptr;
	for (auto &s : o.sh) {
		std::string n = name(o, s);
		if (n == ".note.gnu.property" && s.sh_type == SHT_NOTE)
			prop = &s;
		else if (n == ".note.GNU-stack")
			stack = &s;
	}
	if (!stack)
		out["GNU-stack note"].push_back("no .note.GNU-stack: a linker takes the stack to be executable");
	else if (stack->sh_flags & SHF_EXECINSTR)
		out["GNU-stack note"].push_back(".note.GNU-stack is flagged executable: it asks for an executable stack");

	if (!prop) {
		out["BTI note"].push_back("no .note.gnu.property: a linker drops BTI marking for the binary");
		return;
	}
	std::optional<uint32_t> and_;
	for (auto &e : notes(o, *prop)) {
		if (e.name != "GNU" || e.type != NT_GNU_PROPERTY_TYPE_0)
			continue;
		for (size_t at = 0; e.desc.size() - at >= 8;) {
			uint32_t t, sz;
			memcpy(&t, &e.desc[at], 4);
			memcpy(&sz, &e.desc[at + 4], 4);
			at += 8;
			// A property that claims more data than is left ends the scan of this descriptor
			// without an error; unless a feature word was already found, that shows up below as a
			// missing property.
			if (sz > e.desc.size() - at)
				break;
			if (t == GNU_PROPERTY_AARCH64_FEATURE_1_AND && sz == 4) {
				uint32_t v;
				memcpy(&v, &e.desc[at], 4);
				and_ = v;
			}
			// Data is padded to 8 bytes, so a 4-byte feature word advances by (4 + 7) & ~7 = 8.
			// The clamp keeps the unsigned subtraction in the loop condition from wrapping.
			at += std::min<size_t>((sz + 7) & ~7u, e.desc.size() - at);
		}
	}
	if (!and_)
		out["BTI note"].push_back("no GNU_PROPERTY_AARCH64_FEATURE_1_AND in .note.gnu.property");
	else if (!(*and_ & GNU_PROPERTY_AARCH64_FEATURE_1_BTI))
		out["BTI note"].push_back("GNU_PROPERTY_AARCH64_FEATURE_1_AND is " + hex(*and_) +
		                          ", without the BTI bit");
}

// One decoded instruction, at PC (the symbol's own address space).
struct Insn {
	uint64_t pc;
	unsigned id;
	std::string mn, ops;
	arm64_cc cc;
	std::optional<uint64_t> target; // of a direct branch
	int64_t imm;                     // last immediate operand
	// Register names as Capstone spells them, implicit operands included, for check_registers and
	// check_ordering to compare as text.
	std::vector<std::string> reads, writes;

	std::string text() const { return ops.empty() ? mn : mn + " " + ops; }
	bool nop() const { return id == ARM64_INS_NOP; }
	// A plain b carries no condition and b.al is taken regardless, so neither counts.
	bool cond_branch() const
	{
		return (id == ARM64_INS_B && cc != ARM64_CC_INVALID && cc != ARM64_CC_AL) ||
		       id == ARM64_INS_CBZ || id == ARM64_INS_CBNZ ||
		       id == ARM64_INS_TBZ || id == ARM64_INS_TBNZ;
	}
	// Instructions that may leave the straight line, calls included. check_loops accepts a loop
	// body only if it holds none of these.
	bool transfer() const
	{
		switch (id) {
		case ARM64_INS_B: case ARM64_INS_BL: case ARM64_INS_BR: case ARM64_INS_BLR:
		case ARM64_INS_RET: case ARM64_INS_CBZ: case ARM64_INS_CBNZ:
		case ARM64_INS_TBZ: case ARM64_INS_TBNZ: case ARM64_INS_ERET:
			return true;
		}
		return false;
	}
};

// Decodes CODE at address PC; an undecodable word comes back with id 0.
std::vector<Insn> decode(const uint8_t *code, size_t n, uint64_t pc)
{
	csh h;
	if (cs_open(CS_ARCH_ARM64, CS_MODE_ARM, &h) != CS_ERR_OK)
		throw Bad{"capstone cannot open an AArch64 decoder"};
	cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
	// Without this Capstone would stop at the first undecodable word, and the rest of the routine
	// would go unchecked.
	cs_option(h, CS_OPT_SKIPDATA, CS_OPT_ON);
	cs_insn *in;
	size_t k = cs_disasm(h, code, n, pc, 0, &in);
	std::vector<Insn> v;
	for (size_t i = 0; i < k; i++) {
		const cs_insn &c = in[i];
		Insn e{c.address, c.id, c.mnemonic, c.op_str, ARM64_CC_INVALID, {}, 0, {}, {}};
		// Skipped data has id 0 and no detail, so it keeps an invalid condition, no target and
		// empty register lists.
		if (c.id && c.detail) {
			const cs_arm64 &a = c.detail->arm64;
			e.cc = a.cc;
			for (int j = 0; j < a.op_count; j++)
				if (a.operands[j].type == ARM64_OP_IMM)
					e.imm = a.operands[j].imm;
			// The target is the last operand: tbz has two immediates, the bit number and then the
			// address, and cbz has a register first.
			if (e.transfer() && a.op_count && a.operands[a.op_count - 1].type == ARM64_OP_IMM)
				e.target = a.operands[a.op_count - 1].imm;
			cs_regs r, w;
			uint8_t nr, nw;
			if (cs_regs_access(h, &c, r, &nr, w, &nw) == CS_ERR_OK) {
				for (int j = 0; j < nr; j++)
					e.reads.push_back(cs_reg_name(h, r[j]));
				for (int j = 0; j < nw; j++)
					e.writes.push_back(cs_reg_name(h, w[j]));
			}
			// Capstone 4 reports the first operand of a compare alias as
			// written; it is only read.
			if (c.id == ARM64_INS_CMP || c.id == ARM64_INS_CMN || c.id == ARM64_INS_TST) {
				// Moves the compared register from the writes to the reads. Left among the writes,
				// a compare of a kept register would be reported as changing it.
				for (auto &r : e.writes)
					if (r != "nzcv")
						e.reads.push_back(r);
				e.writes = {"nzcv"};
			}
		}
		v.push_back(e);
	}
	cs_free(in, k);
	cs_close(&h);
	return v;
}

// Where a register lies in the procedure-call standard.
enum { SCRATCH, STACK, KEPT };

// Sorts a register name by what a leaf routine may do with it. Names without a digit in second
// place, such as xzr and nzcv, count as scratch.
int reg_class(const std::string &r)
{
	if (r == "sp" || r == "wsp")
		return STACK;
	if (r == "fp" || r == "lr")
		return KEPT;
	if (r.size() < 2 || !isdigit((unsigned char)r[1]))
		return SCRATCH;
	int n = atoi(r.c_str() + 1);
	// x18 is reserved for the platform, x19 to x28 belong to the caller, x29 is the frame pointer
	// and x30 the link register.
	if ((r[0] == 'x' || r[0] == 'w') && n >= 18 && n <= 30)
		return KEPT;
	// The standard preserves just the low 64 bits of v8 to v15, but a use at any width is counted
	// here.
	if (strchr("bhsdqv", r[0]) && n >= 8 && n <= 15)
		return KEPT;
	return SCRATCH;
}

// The decoded routine in address order, with a map from address to index. Checks work on indexes,
// and messages print offsets from the entry.
struct Code {
	std::vector<Insn> in;
	uint64_t entry;
	std::map<uint64_t, size_t> at; // pc -> index

	std::string off(uint64_t pc) const { return "+" + hex(pc - entry); }
	// Both ends are included, so B must be a valid index.
	std::string list(size_t a, size_t b) const
	{
		std::vector<std::string> v;
		for (size_t i = a; i <= b; i++)
			v.push_back(in[i].mn);
		return join(v, ", ");
	}
	// Gives nothing for an instruction without a direct target, and for a target outside the
	// routine or between instructions.
	std::optional<size_t> index(std::optional<uint64_t> pc) const
	{
		if (!pc)
			return {};
		auto it = at.find(*pc);
		if (it == at.end())
			return {};
		return it->second;
	}
};

// Checks the loop [a, b] against WANT, the mnemonics of its body in any
// order, with the conditional branch back last.
void check_loop(const Code &c, size_t a, size_t b, std::vector<std::string> want,
                const std::string &prop, Issues &out)
{
	std::vector<std::string> got;
	for (size_t i = a; i < b; i++)
		got.push_back(c.in[i].mn);
	// Built before the sort, so the message shows the caller's order.
	std::string wants = join(want, ", ") + ", b.cond";
	// Sorting both sides compares them as multisets: the order is free but repeats count, so one
	// ldp where two are wanted fails.
	std::sort(got.begin(), got.end());
	std::sort(want.begin(), want.end());
	if (got != want)
		out[prop].push_back(std::to_string(b - a + 1) + " instructions at " + c.off(c.in[a].pc) +
		                    " (" + c.list(a, b) + "), want " + std::to_string(want.size() + 1) +
		                    ": " + wants);
}

// Indexes into Code::in, empty until found. order is set only if its six mnemonics match, and
// check_short depends on that.
struct Found {
	std::optional<size_t> block, bytes, shortp, order;
};

// Finds the loops: backward conditional branches over straight-line code,
// told apart by their loads.
void check_loops(const Code &c, Found &f, Issues &out)
{
	for (size_t k = 0; k < c.in.size(); k++) {
		const Insn &e = c.in[k];
		auto t = c.index(e.target);
		// A target equal to k is a branch to itself. It has an empty body with no loads, so it is
		// passed over further down.
		if (!e.cond_branch() || !t || *t > k)
			continue;
		bool straight = true, ldp = false, ldrb = false;
		for (size_t i = *t; i < k; i++) {
			straight &= !c.in[i].transfer();
			ldp |= c.in[i].id == ARM64_INS_LDP;
			ldrb |= c.in[i].id == ARM64_INS_LDRB;
		}
		// A loop with an exit branch in its middle is skipped here and ends up reported as
		// missing.
		if (!straight)
			continue;
		// The first match of each kind is kept, and a body with both kinds of load counts as the
		// block loop.
		if (ldp && !f.block) {
			f.block = *t;
			if (c.in[*t].pc % 16)
				out["block loop"].push_back("starts at " + c.off(c.in[*t].pc) +
				                            ", not on a 16-byte boundary");
			// One ldp per range fetches 16 bytes from each, subs counts down and the two ccmp fold
			// the comparisons into the flags. With the branch that makes six instructions for
			// every 16 bytes.
			check_loop(c, *t, k, {"ldp", "ldp", "subs", "ccmp", "ccmp"}, "block loop", out);
		} else if (ldrb && !f.bytes) {
			f.bytes = *t;
			check_loop(c, *t, k, {"ldrb", "ldrb", "subs", "ccmp"}, "byte loop", out);
		}
	}
	if (!f.block)
		out["block loop"].push_back("none: no backward conditional branch over pair loads");
	if (!f.bytes)
		out["byte loop"].push_back("none: no backward conditional branch over byte loads");
}

// These conditions read the carry flag, which orders unsigned values; lt, ge, gt and le order
// signed ones.
bool unsigned_cc(arm64_cc cc)
{
	return cc == ARM64_CC_LO || cc == ARM64_CC_HS || cc == ARM64_CC_HI || cc == ARM64_CC_LS;
}

// The ordering step is where the first word compare goes on a difference.
void check_ordering(const Code &c, Found &f, Issues &out)
{
	std::optional<size_t> o;
	// The first b.ne decides, even if its target is not an instruction of the routine; no later
	// one is tried. A cbnz does not count, as it carries no condition code.
	for (auto &e : c.in)
		if (e.id == ARM64_INS_B && e.cc == ARM64_CC_NE) {
			o = c.index(e.target);
			break;
		}
	if (!o) {
		out["ordering step"].push_back("none: no b.ne to it");
		return;
	}
	const char *want[] = {"rev", "rev", "cmp", "cset", "cneg", "ret"};
	// Near the end of the routine fewer than six instructions remain. The smaller count keeps the
	// indexing in bounds and fails the shape test.
	size_t i = *o, n = std::min<size_t>(6, c.in.size() - i);
	bool shape = n == 6;
	for (size_t k = 0; k < n; k++)
		shape &= c.in[i + k].mn == want[k];
	if (!shape) {
		out["ordering step"].push_back("at " + c.off(c.in[i].pc) + ": " + c.list(i, i + n - 1) +
		                               ", want rev, rev, cmp, cset, cneg, ret");
		return;
	}
	f.order = i;
	const Insn &r1 = c.in[i], &r2 = c.in[i + 1], &cmp = c.in[i + 2];
	std::string a = r1.writes.empty() ? "" : r1.writes[0];
	std::string b = r2.writes.empty() ? "" : r2.writes[0];
	// Operands are compared as text, in either order. Names starting with x mean that full 64-bit
	// words are reversed, and a shifted or immediate compare does not match.
	if (a.empty() || a[0] != 'x' || b.empty() || b[0] != 'x' ||
	    (cmp.ops != a + ", " + b && cmp.ops != b + ", " + a))
		out["ordering step"].push_back("cmp " + cmp.ops + " at " + c.off(cmp.pc) +
		                               " is not of the two reversed words");
	if (c.in[i + 3].cc != ARM64_CC_NE)
		out["ordering step"].push_back(c.in[i + 3].text() + ", want cset on ne");
	// rev moves the byte at the lowest address to the top of the word, so the first differing byte
	// decides. For first bytes 0x80 and 0x7f the first word is larger unsigned, but a signed
	// condition would call it smaller.
	if (!unsigned_cc(c.in[i + 4].cc))
		out["ordering step"].push_back(c.in[i + 4].text() + " negates on a signed condition; "
		                               "the words compare unsigned");
}

// The short path is the target of the entry's first conditional branch.
void check_short(const Code &c, Found &f, Issues &out)
{
	for (auto &e : c.in)
		if (e.cond_branch()) {
			f.shortp = c.index(e.target);
			break;
		}
	// Index 0 would be a branch back to the entry, which has nothing before it to examine.
	if (!f.shortp || *f.shortp == 0) {
		out["short path"].push_back("none: the entry's first conditional branch leads nowhere in the routine");
		return;
	}
	size_t s = *f.shortp, m = s;
	uint64_t pc = c.in[s].pc;
	if (pc % 16)
		out["short path"].push_back("starts at " + c.off(pc) + ", not on a 16-byte boundary");
	// Steps back over the padding. With the ordering step at index 10, its ret is at 15, a no-op
	// at 16 and the short path at 17: m stops at 16, one no-op is counted, and 16 - 1 equals 10 +
	// 5.
	while (m > 0 && c.in[m - 1].nop())
		m--;
	size_t nops = s - m;
	// Without a well-formed ordering step, any ret stands for its end.
	if (m == 0 || c.in[m - 1].id != ARM64_INS_RET || (f.order && m - 1 != *f.order + 5))
		out["short path"].push_back("preceded by " + (m ? c.in[m - 1].text() : "the entry") +
		                            " at " + c.off(m ? c.in[m - 1].pc : c.entry) +
		                            ", not the ordering step's ret");
	else if (nops != 1)
		out["short path"].push_back(std::to_string(nops) + " no-ops between the ordering step's ret and " +
		                            c.off(pc) + ", want one");
}

// Lists every use of the stack pointer and of registers a caller expects kept. Reads count as well
// as writes, since a leaf routine that takes three arguments needs neither kind.
void check_registers(const Code &c, Issues &out)
{
	std::vector<std::string> stack, kept;
	for (auto &e : c.in) {
		auto note = [&](const std::string &r, const char *verb) {
			int k = reg_class(r);
			// The read of x30 that belongs to ret itself is let through.
			if (k == SCRATCH || (e.id == ARM64_INS_RET && r == "x30"))
				return;
			auto &v = k == STACK ? stack : kept;
			std::string s = verb + (" " + r) + " at " + c.off(e.pc) + " (" + e.text() + ")";
			// Four uses are spelled out and a fifth adds "..."; later ones are dropped, so the
			// message stays short.
			if (v.size() < 4)
				v.push_back(s);
			else if (v.size() == 4)
				v.push_back("...");
		};
		// Writes go first and reads skip what was written, so an instruction such as add sp, sp,
		// 16 is listed once.
		for (auto &r : e.writes)
			note(r, "writes");
		for (auto &r : e.reads)
			if (std::find(e.writes.begin(), e.writes.end(), r) == e.writes.end())
				note(r, "reads");
	}
	if (!stack.empty())
		out["stack"].push_back(join(stack, ", "));
	if (!kept.empty())
		out["callee-saved registers"].push_back(join(kept, ", "));
}

// Call-frame information.  A reader over one section's bytes.
struct Cur {
	// base is the start of the section and serves to print offsets; p moves towards end. Copies
	// are independent, so a callee given one by value leaves the caller's position alone.
	const uint8_t *base, *p, *end;

	void need(size_t n)
	{
		if ((size_t)(end - p) < n)
			throw Bad{".eh_frame: entry runs past its end at " + hex(p - base)};
	}
	template <class T> T fixed()
	{
		T v;
		need(sizeof v);
		memcpy(&v, p, sizeof v);
		p += sizeof v;
		return v;
	}
	// Seven bits per byte, lowest first: 0x90 0x01 is 0x10 + (1 << 7) = 144. Bits beyond 64 are
	// dropped, but their bytes are still consumed so that the next field starts in the right
	// place.
	uint64_t uleb()
	{
		uint64_t v = 0;
		for (int sh = 0;; sh += 7) {
			uint8_t b = fixed<uint8_t>();
			if (sh < 64)
				v |= (uint64_t)(b & 0x7f) << sh;
			if (!(b & 0x80))
				return v;
		}
	}
	int64_t sleb()
	{
		int64_t v = 0;
		int sh = 0;
		uint8_t b;
		do {
			b = fixed<uint8_t>();
			if (sh < 64)
				v |= (int64_t)(b & 0x7f) << sh;
			sh += 7;
		} while (b & 0x80);
		// Bit 0x40 of the last byte is the sign: 0x78 alone is 120 - 128 = -8. The test on sh
		// avoids shifting by 64 or more, which is undefined.
		if (sh < 64 && (b & 0x40))
			v |= -((int64_t)1 << sh);
		return v;
	}
	void skip(uint64_t n)
	{
		need(n);
		p += n;
	}
	// Reads a pointer of DWARF encoding ENC without applying its base.
	int64_t ptr(uint8_t enc)
	{
		// The low four bits give the size and form. The bits above say what the value is relative
		// to, and check_frames deals with those.
		switch (enc & 0x0f) {
		case 0x0: return (int64_t)fixed<uint64_t>();
		case 0x1: return (int64_t)uleb();
		case 0x2: return fixed<uint16_t>();
		case 0x3: return fixed<uint32_t>();
		case 0x4: return (int64_t)fixed<uint64_t>();
		case 0x9: return sleb();
		case 0xa: return fixed<int16_t>();
		case 0xb: return fixed<int32_t>();
		case 0xc: return fixed<int64_t>();
		}
		throw Bad{".eh_frame: pointer encoding " + hex(enc) + " not handled"};
	}
};

// Names a DWARF register number for AArch64: 0 to 30 are x registers, 31 is sp and 64 to 95 are
// the vector registers.
std::string dwarf_reg(uint64_t r)
{
	if (r <= 30)
		return "x" + std::to_string(r);
	if (r == 31)
		return "sp";
	if (r >= 64 && r <= 95)
		return "v" + std::to_string(r - 64);
	return "r" + std::to_string(r);
}

std::string signed_str(int64_t v)
{
	// Negating after the cast to unsigned keeps the lowest int64_t from overflowing.
	return (v < 0 ? "-" : "+") + std::to_string(v < 0 ? -(uint64_t)v : (uint64_t)v);
}

// What an FDE needs from its CIE: the factors that scale code advances and data offsets, the
// return-address column, the pointer encoding, whether augmentation data follows, and the initial
// program. ins and end point into the file's bytes.
struct Cie {
	uint64_t caf = 1;
	int64_t daf = 1;
	uint64_t ra = 30;
	uint8_t enc = 0;
	bool z = false;
	const uint8_t *ins = nullptr, *end = nullptr;
};

// The defaults are sp+0, which is the state the routine should have throughout. With expr set, reg
// and off no longer describe the CFA.
struct Cfa {
	uint64_t reg = 31;
	int64_t off = 0;
	bool expr = false;
};

// Runs a CFA program; notes the first change of the CFA from sp+0 and the
// first rule for any register, at their code offsets from the FDE start.
void run_cfa(Cur c, const Cie &cie, Cfa &cfa, std::vector<Cfa> &saved, uint64_t &loc,
             std::string &moved, std::string &rule)
{
	while (c.p < c.end) {
		uint8_t op = c.fixed<uint8_t>();
		std::string r;
		// Three opcodes keep an operand in their low six bits: 0x41 with a code factor of 4
		// advances loc by 4. Cases that continue cannot alter the CFA or add a rule; those that
		// break go on to the tests at the bottom.
		switch (op >> 6) {
		case 1: loc += (op & 0x3f) * cie.caf; continue;
		case 2: r = dwarf_reg(op & 0x3f) + " saved at CFA" + signed_str((int64_t)c.uleb() * cie.daf); break;
		case 3: continue;
		}
		if (!(op >> 6)) switch (op) {
		case 0x00: continue;
		case 0x01: c.ptr(cie.enc); continue;
		case 0x02: loc += c.fixed<uint8_t>() * cie.caf; continue;
		case 0x03: loc += c.fixed<uint16_t>() * cie.caf; continue;
		case 0x04: loc += c.fixed<uint32_t>() * cie.caf; continue;
		// Two statements, because C++ does not fix the order in which two uleb() calls within one
		// + expression would run, and the register number comes first.
		case 0x05: r = dwarf_reg(c.uleb()); r += " saved at CFA" + signed_str((int64_t)c.uleb() * cie.daf); break;
		case 0x06: case 0x08: c.uleb(); continue;
		case 0x07: r = dwarf_reg(c.uleb()) + " undefined"; break;
		case 0x09: r = dwarf_reg(c.uleb()); r += " in " + dwarf_reg(c.uleb()); break;
		case 0x0a: saved.push_back(cfa); continue;
		case 0x0b:
			if (!saved.empty()) {
				// Only the CFA is put back. Register rules are not tracked, since the first one
				// seen is already reported.
				cfa = saved.back();
				saved.pop_back();
			}
			break;
		case 0x0c: cfa.reg = c.uleb(); cfa.off = c.uleb(); cfa.expr = false; break;
		case 0x0d: cfa.reg = c.uleb(); cfa.expr = false; break;
		case 0x0e: cfa.off = c.uleb(); break;
		case 0x0f: c.skip(c.uleb()); cfa.expr = true; break;
		case 0x10: r = dwarf_reg(c.uleb()) + " by expression"; c.skip(c.uleb()); break;
		case 0x11: r = dwarf_reg(c.uleb()); r += " saved at CFA" + signed_str(c.sleb() * cie.daf); break;
		case 0x12: cfa.reg = c.uleb(); cfa.off = c.sleb() * cie.daf; cfa.expr = false; break;
		case 0x13: cfa.off = c.sleb() * cie.daf; break;
		case 0x14: case 0x15: r = dwarf_reg(c.uleb()) + " as a value offset";
			op == 0x14 ? (void)c.uleb() : (void)c.sleb();
			break;
		case 0x16: r = dwarf_reg(c.uleb()) + " by value expression"; c.skip(c.uleb()); break;
		case 0x2d: r = "x30 signed (negate_ra_state)"; break;
		case 0x2e: c.uleb(); continue;
		case 0x2f: r = dwarf_reg(c.uleb()) + " saved below the CFA"; c.uleb(); break;
		default: throw Bad{".eh_frame: call-frame opcode " + hex(op) + " not handled"};
		}
		if (!r.empty() && rule.empty())
			rule = "rule " + r + " at +" + hex(loc) + ", want none";
		// After an advance of 4, opcode 0x0e with operand 16 gives "CFA becomes sp+16 at +0x4".
		// Later changes are not recorded, so a restore at the end does not hide the first one.
		if ((cfa.expr || cfa.reg != 31 || cfa.off != 0) && moved.empty())
			moved = "CFA becomes " + (cfa.expr ? std::string("an expression")
			                                   : dwarf_reg(cfa.reg) + signed_str(cfa.off)) +
			        " at +" + hex(loc) + ", want sp+0 throughout";
	}
}

// Where an address lies: a section index (relocatable objects) or -1, and
// the offset in it.
struct Where {
	// Set to -1 in linked files, where off is a full address; in relocatable objects off counts
	// from the start of the section.
	long sec;
	uint64_t off;
	bool operator==(const Where &o) const { return sec == o.sec && off == o.off; }
};

// Walks .eh_frame and wants one FDE that covers exactly the routine, with the CFA at sp+0 and no
// register rule. FN and SIZE must come from the symbol, in the same terms as Where.
void check_frames(const Obj &o, const std::vector<Elf64_Sym> &syms, Where fn, uint64_t size,
                  Issues &out)
{
	// Taking the reference creates the map entry, which is why it is erased at the end when
	// nothing was added.
	auto &issues = out["call frames"];
	long eh = -1;
	for (size_t i = 0; i < o.sh.size(); i++)
		if (name(o, o.sh[i]) == ".eh_frame")
			eh = i;
	if (eh < 0) {
		issues.push_back("no .eh_frame");
		return;
	}
	// Relocations of the FDEs' start fields: target section and offset.
	std::map<uint64_t, Where> rel;
	// In a relocatable object an FDE's start field is not final; the address is the relocation's
	// symbol value plus addend. The map is keyed by the offset of the field being patched.
	for (auto &s : o.sh) {
		if (s.sh_type != SHT_RELA || s.sh_info != (unsigned)eh)
			continue;
		auto [p, n] = bytes(o, s);
		for (size_t at = 0; at + sizeof(Elf64_Rela) <= n; at += sizeof(Elf64_Rela)) {
			Elf64_Rela r;
			memcpy(&r, p + at, sizeof r);
			size_t k = ELF64_R_SYM(r.r_info);
			if (k < syms.size())
				rel[r.r_offset] = {syms[k].st_shndx, syms[k].st_value + r.r_addend};
		}
	}
	auto [p, n] = bytes(o, o.sh[eh]);
	std::map<uint64_t, Cie> cies;
	std::vector<std::pair<Where, uint64_t>> fdes;
	std::string moved, rule;
	try {
		for (Cur c{p, p, p + n}; c.end - c.p >= 4;) {
			uint64_t start = c.p - p;
			uint32_t len = c.fixed<uint32_t>();
			if (len == 0)
				break;
			if (len == 0xffffffff)
				throw Bad{".eh_frame: 64-bit entries not handled"};
			c.need(len);
			// e is confined to this entry while c steps over it whole, so a malformed entry cannot
			// make the reader run into the next one.
			Cur e{p, c.p, c.p + len};
			c.p += len;
			uint64_t idpos = e.p - p;
			uint32_t id = e.fixed<uint32_t>();
			if (id == 0) {
				Cie ci;
				uint8_t ver = e.fixed<uint8_t>();
				std::string aug;
				for (char ch; (ch = e.fixed<char>());)
					aug += ch;
				ci.caf = e.uleb();
				ci.daf = e.sleb();
				// Version 1 stores the return-address column as a single byte, later versions as
				// ULEB128.
				ci.ra = ver == 1 ? e.fixed<uint8_t>() : e.uleb();
				if (!aug.empty() && aug[0] == 'z') {
					ci.z = true;
					Cur a{p, e.p, nullptr};
					uint64_t alen = e.uleb();
					e.need(alen);
					a.p = e.p;
					a.end = e.p + alen;
					// Skips by the stated length and not by what the letters consumed, so an
					// unknown letter does not misplace the instructions.
					e.p += alen;
					for (char ch : aug.substr(1)) {
						if (ch == 'R')
							ci.enc = a.fixed<uint8_t>();
						else if (ch == 'L')
							a.fixed<uint8_t>();
						else if (ch == 'P')
							a.ptr(a.fixed<uint8_t>());
					}
				}
				ci.ins = e.p;
				ci.end = e.end;
				if (ci.ra != 30)
					issues.push_back("return address in " + dwarf_reg(ci.ra) + ", want x30");
				cies[start] = ci;
				continue;
			}
			// In an FDE this field is the distance back from itself to its CIE: with the CIE at 0
			// and the field at 0x18, the value is 0x18.
			auto it = cies.find(idpos - id);
			if (it == cies.end())
				throw Bad{".eh_frame: FDE at " + hex(start) + " names no CIE before it"};
			const Cie &ci = it->second;
			uint64_t field = e.p - p;
			int64_t v = e.ptr(ci.enc);
			// A relocation takes precedence. Otherwise a pc-relative value gets the field's own
			// address added, and other values are taken as they are.
			Where w{-1, (uint64_t)v};
			if (rel.count(field))
				w = rel[field];
			else if ((ci.enc & 0x70) == 0x10)
				w.off = o.sh[eh].sh_addr + field + v;
			// A length, not an address, so only the form bits of the encoding apply and no base is
			// added.
			uint64_t range = e.ptr(ci.enc & 0x0f);
			if (ci.z)
				e.skip(e.uleb());
			fdes.push_back({w, range});
			Cfa cfa;
			std::vector<Cfa> saved;
			uint64_t loc = 0;
			// The CIE's program sets the initial state and the FDE's continues from it with the
			// same cfa, so a change in either is seen. loc restarts because offsets count from the
			// FDE's start.
			run_cfa({p, ci.ins, ci.end}, ci, cfa, saved, loc, moved, rule);
			loc = 0;
			run_cfa(e, ci, cfa, saved, loc, moved, rule);
		}
	} catch (const Bad &b) {
		// The FDEs read before the error stay in the list, so the coverage test below still runs
		// on them.
		issues.push_back(b.what);
	}
	auto span = [&](const std::pair<Where, uint64_t> &f) {
		if (f.first.sec != fn.sec)
			return std::string("another section");
		return "+" + hex(f.first.off - fn.off) + "..+" + hex(f.first.off + f.second - fn.off);
	};
	std::string want = "+0x0..+" + hex(size);
	if (fdes.size() != 1) {
		std::vector<std::string> v;
		for (auto &f : fdes)
			v.push_back(span(f));
		issues.push_back(std::to_string(fdes.size()) + " FDEs (" + join(v, ", ") +
		                 "), want one covering " + want);
	} else if (!(fdes[0].first == fn) || fdes[0].second != size) {
		issues.push_back("FDE covers " + span(fdes[0]) + ", want " + want);
	}
	if (!moved.empty())
		issues.push_back(moved);
	if (!rule.empty())
		issues.push_back(rule);
	if (issues.empty())
		out.erase("call frames");
}

} // namespace

// The entry point. A file that cannot be parsed gives only an error, while broken properties give
// faults and leave error unset.
Report check(const std::string &path, const std::string &sym)
{
	Report rep;
	Issues out;
	try {
		Obj o = load(path);
		check_notes(o, out);
		size_t strtab = 0;
		auto syms = symbols(o, strtab);
		const Elf64_Sym *s = nullptr;
		// The bound on st_shndx also excludes the reserved indexes for absolute and common
		// symbols, which name no section. The first definition that matches is used.
		for (auto &e : syms)
			if (e.st_name && e.st_shndx != SHN_UNDEF && e.st_shndx < o.sh.size() &&
			    str(o, strtab, e.st_name) == sym) {
				s = &e;
				break;
			}
		if (!s) {
			out["symbol"].push_back("no definition of " + sym + " in a section");
		} else {
			const Elf64_Shdr &sec = o.sh[s->st_shndx];
			std::string sn = name(o, sec);
			if (ELF64_ST_BIND(s->st_info) != STB_GLOBAL)
				out["symbol"].push_back(sym + " is not global");
			if (ELF64_ST_TYPE(s->st_info) != STT_FUNC)
				out["symbol"].push_back(sym + " is not of type function");
			if (s->st_size == 0)
				out["symbol"].push_back(sym + " has size 0 (no .size)");

			if (!(sec.sh_flags & SHF_EXECINSTR))
				out["code section"].push_back(sn + " is not executable");
			for (auto &r : o.sh)
				if ((r.sh_type == SHT_RELA || r.sh_type == SHT_REL) && r.sh_info == s->st_shndx &&
				    r.sh_size)
					out["code section"].push_back(sn + " has relocations (" + name(o, r) +
					                              "): the code does not run as it is");

			if (s->st_value % 64)
				out["entry alignment"].push_back(sym + " at " + hex(s->st_value) +
				                                 ", not 64-byte aligned");
			// In a relocatable object the value tested above is just an offset. The linker places
			// the section by its own alignment, so both must be multiples of 64 for the entry to
			// stay aligned.
			if (sec.sh_addralign < 64 || sec.sh_addralign % 64)
				out["entry alignment"].push_back(sn + " aligned to " + std::to_string(sec.sh_addralign) +
				                                 ", want 64");

			// Symbol values are section offsets in relocatable objects and addresses in linked
			// files. With the section at 0x400000 and the symbol at 0x400040, at is 0x40.
			uint64_t base = o.eh.e_type == ET_REL ? 0 : sec.sh_addr;
			uint64_t at = s->st_value - base;
			auto [p, n] = bytes(o, sec);
			// A symbol without a size is decoded to the end of its section, so the remaining
			// checks still have code to look at.
			uint64_t len = s->st_size ? s->st_size : n > at ? n - at : 0;
			// A symbol below its section makes at wrap to a huge value, which the first comparison
			// catches.
			if (at > n || n - at < len)
				throw Bad{sym + " runs past the end of " + sn};
			Code c{decode(p + at, len, s->st_value), s->st_value, {}};
			for (size_t i = 0; i < c.in.size(); i++) {
				c.at[c.in[i].pc] = i;
				// The limit of three counts the issues already filed for this section, so a block
				// of data does not flood the report.
				if (!c.in[i].id && out["code section"].size() < 3)
					out["code section"].push_back("undecodable bytes at " + c.off(c.in[i].pc));
			}
			if (out["code section"].empty())
				out.erase("code section");
			// bti c is encoded as hint 0x22, and it is accepted only as the very first
			// instruction.
			if (c.in.empty() || !(c.in[0].id == ARM64_INS_HINT && c.in[0].imm == 0x22))
				out["landing pad"].push_back("first instruction is " +
				                             (c.in.empty() ? std::string("missing") : c.in[0].text()) +
				                             ", not bti c");
			Found f;
			if (!c.in.empty()) {
				check_loops(c, f, out);
				check_ordering(c, f, out);
				check_short(c, f, out);
				check_registers(c, out);
			}
			Where fn{o.eh.e_type == ET_REL ? (long)s->st_shndx : -1, s->st_value};
			check_frames(o, syms, fn, s->st_size, out);

			// Gives an empty string for a part that was not found, so the summary simply leaves it
			// out.
			auto pos = [&](const char *what, std::optional<size_t> i) {
				return i ? std::string(", ") + what + " " + c.off(c.in[*i].pc) : std::string();
			};
			rep.summary = sym + ": " + std::to_string(s->st_size) + " bytes at " + hex(s->st_value) +
			              " of " + sn + pos("block loop", f.block) + pos("short path", f.shortp) +
			              pos("ordering step", f.order) + pos("byte loop", f.bytes);
		}
	} catch (const Bad &b) {
		// Issues gathered before the throw are discarded, so a report with an error carries no
		// faults.
		rep.error = b.what;
		return rep;
	}
	// Lookups by operator[] leave empty entries behind, so a property counts as broken only when
	// its list holds something.
	for (auto &p : properties)
		if (out.count(p) && !out[p].empty())
			rep.faults.push_back({p, join(out[p], "; ")});
	return rep;
}

} // namespace layout
