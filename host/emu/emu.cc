/*
 * Parses a relocatable ELF object, copies out one function's bytes and runs them in Unicorn under
 * hooks that log what they do. The bytes from load_function go to the Machine constructor, which
 * maps code, return sentinel and stack and leaves its first failure in err; map, write and call
 * test err before touching the engine. call points the shared Engine at the caller's Call, sets
 * the registers and starts emulation; the hooks fill that Call or raise flags, which call then
 * turns into stop. Mapped memory keeps its contents from one call to the next.
 */
#include "emu.h"

#include <elf.h>
#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace emu {

namespace {

std::string hex(uint64_t v)
{
	char b[24];
	snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
	return b;
}

// Gives "" when the section is no string table, the offset is past its end or no terminator
// follows inside it. The pointer goes straight into the file's bytes, so the section must already
// have passed load_function's range check.
const char *cstr(const std::vector<uint8_t> &b, const Elf64_Shdr &tab, uint64_t at)
{
	if (tab.sh_type != SHT_STRTAB || at >= tab.sh_size)
		return "";
	const char *s = (const char *)b.data() + tab.sh_offset + at;
	return memchr(s, 0, tab.sh_size - at) ? s : "";
}

} // namespace

std::string load_function(const std::string &path, const std::string &symbol, Function &f)
{
	auto bad = [&](const std::string &why) { return path + ": " + why; };
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return bad("cannot read it");
	std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

	Elf64_Ehdr eh;
	if (b.size() < sizeof eh || memcmp(b.data(), ELFMAG, SELFMAG))
		return bad("not an ELF file");
	memcpy(&eh, b.data(), sizeof eh);
	if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
	    eh.e_machine != EM_AARCH64)
		return bad("not a little-endian 64-bit AArch64 object");
	if (eh.e_type != ET_REL)
		return bad("not a relocatable object");
	// Testing e_shoff first keeps the subtraction from wrapping. With 1000 bytes and e_shoff 680,
	// 320 remain, room for 5 headers of 64 bytes, so an e_shnum of 6 is refused.
	if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff > b.size() ||
	    (b.size() - eh.e_shoff) / sizeof(Elf64_Shdr) < eh.e_shnum)
		return bad("section headers out of the file");
	std::vector<Elf64_Shdr> sh(eh.e_shnum);
	if (eh.e_shnum)
		memcpy(sh.data(), b.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
	// SHT_NOBITS sections take no bytes in the file, so their range is not tested. The later reads
	// of symbols, strings and code rest on this check.
	for (auto &s : sh)
		if (s.sh_type != SHT_NOBITS && (s.sh_offset > b.size() || b.size() - s.sh_offset < s.sh_size))
			return bad("a section lies out of the file");
	// A zeroed header is no string table, so with an e_shstrndx out of range secname gives ""
	// instead of indexing past sh.
	Elf64_Shdr none{};
	const Elf64_Shdr &names = eh.e_shstrndx < sh.size() ? sh[eh.e_shstrndx] : none;
	auto secname = [&](const Elf64_Shdr &s) { return std::string(cstr(b, names, s.sh_name)); };

	for (auto &tab : sh) {
		if (tab.sh_type != SHT_SYMTAB || tab.sh_link >= sh.size())
			continue;
		const Elf64_Shdr &str = sh[tab.sh_link];
		for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= tab.sh_size; at += sizeof(Elf64_Sym)) {
			Elf64_Sym sym;
			memcpy(&sym, b.data() + tab.sh_offset + at, sizeof sym);
			if (symbol != cstr(b, str, sym.st_name) || sym.st_shndx == SHN_UNDEF)
				continue;
			if (sym.st_shndx >= sh.size())
				return bad(symbol + " is not defined in a section");
			const Elf64_Shdr &sec = sh[sym.st_shndx];
			if (sec.sh_type != SHT_PROGBITS || !(sec.sh_flags & SHF_EXECINSTR))
				return bad(symbol + " is not in a code section (" + secname(sec) + ")");
			// A symbol without a size runs to the end of its section: value 0x10 in a section of
			// 0x50 bytes gives 0x40. The subtraction wraps when st_value is past the end, but the
			// next test rejects that st_value first.
			uint64_t size = sym.st_size ? sym.st_size : sec.sh_size - sym.st_value;
			if (sym.st_value > sec.sh_size || sec.sh_size - sym.st_value < size || size == 0)
				return bad(symbol + " lies out of its section " + secname(sec));
			// sh_info names the section a relocation section applies to. One with entries is
			// enough to refuse, even if none of them touches this function.
			for (auto &r : sh)
				if ((r.sh_type == SHT_RELA || r.sh_type == SHT_REL) && r.sh_info == sym.st_shndx &&
				    r.sh_size)
					return bad(symbol + "'s section " + secname(sec) + " has relocations (" +
					           secname(r) + "): the code cannot run as it is");
			const uint8_t *p = b.data() + sec.sh_offset + sym.st_value;
			f.name = symbol;
			f.code.assign(p, p + size);
			return "";
		}
	}
	return bad("no symbol " + symbol);
}

// State shared by call() and the hooks, which get it as their user pointer. uc, page and end last
// as long as the Machine; call() resets what belongs to one call.
struct Machine::Engine {
	uc_engine *uc = nullptr;
	uint64_t page = 1024;
	uint64_t end = 0;      // end of the code
	Call *c = nullptr;
	uint64_t limit = 0;
	bool pcs = false;
	uint64_t seq = 0;      // instructions so far, anywhere
	uint64_t pc = 0;       // the one running
	uint64_t rseq = 0, wseq = 0; // which made reads.back(), writes.back()
	// Unicorn reports an access that crosses a page again as its parts:
	// loads as the two aligned accesses of the same size around it,
	// stores byte by byte.  These echoes are dropped.
	Access echo[16];
	int echoes = 0, next = 0;
	uint64_t echo_seq = 0;
	uc_mem_type echo_type = UC_MEM_READ;
	bool over = false;
	bool bad = false;
	uc_mem_type bad_type = UC_MEM_READ;
	uint64_t bad_addr = 0;
	int bad_size = 0;

	uint64_t rel(uint64_t a) const { return a >= CODE && a < end ? a - CODE : a; }
};

namespace {

using Engine = Machine::Engine;

// Runs before each instruction. The limit is tested before counting, so exactly limit instructions
// execute and the next one stops the engine. seq is at least 1 by the time on_mem sees an access,
// so 0 in rseq or wseq matches no instruction.
void on_code(uc_engine *uc, uint64_t addr, uint32_t, void *u)
{
	auto *e = (Engine *)u;
	if (e->seq == e->limit) {
		e->over = true;
		uc_emu_stop(uc);
		return;
	}
	e->pc = addr;
	e->seq++;
	if (addr >= CODE && addr < e->end) {
		e->c->insns++;
		if (e->pcs)
			e->c->pcs.push_back(addr - CODE);
	}
}

void on_mem(uc_engine *, uc_mem_type t, uint64_t addr, int size, int64_t, void *u)
{
	auto *e = (Engine *)u;
	bool rd = t == UC_MEM_READ;
	// An echo counts as one only from the same instruction, in the same direction and in the
	// expected order, address and size. Anything else cancels the rest of the list and is
	// recorded.
	if (e->next < e->echoes && e->echo_seq == e->seq && e->echo_type == t &&
	    e->echo[e->next].addr == addr && e->echo[e->next].size == (uint32_t)size) {
		e->next++;
		return;
	}
	e->echoes = e->next = 0;
	auto &v = rd ? e->c->reads : e->c->writes;
	uint64_t &last = rd ? e->rseq : e->wseq;
	// Joins only with the newest entry of the same instruction: a pair load of 8 bytes at 0x1000
	// and 8 at 0x1008 becomes one of 16, while two separate instructions doing the same stay two
	// entries.
	if (!v.empty() && last == e->seq && v.back().addr + v.back().size == addr)
		v.back().size += size; // the second register of a pair
	else
		v.push_back({e->rel(e->pc), addr, (uint32_t)size});
	last = e->seq;
	// With 1024-byte pages, 8 bytes at 0x3fc end at 0x403 and cross. A load then expects echoes of
	// 8 bytes at 0x3f8 and 0x400, a store eight single bytes from 0x3fc on. The mask for lo needs
	// size to be a power of two.
	if (size > 1 && addr / e->page != (addr + size - 1) / e->page) {
		e->echo_seq = e->seq;
		e->echo_type = t;
		if (rd) {
			uint64_t lo = addr & ~(uint64_t)(size - 1);
			e->echo[0] = {0, lo, (uint32_t)size};
			e->echo[1] = {0, lo + size, (uint32_t)size};
			e->echoes = 2;
		} else {
			for (int i = 0; i < size && i < 16; i++)
				e->echo[i] = {0, addr + i, 1};
			e->echoes = size < 16 ? size : 16;
		}
	}
}

// Keeps the first fault, the one call() reports. Returning false tells Unicorn the access was not
// handled, which ends the run with an error.
bool on_bad(uc_engine *, uc_mem_type t, uint64_t addr, int size, int64_t, void *u)
{
	auto *e = (Engine *)u;
	if (!e->bad) {
		e->bad = true;
		e->bad_type = t;
		e->bad_addr = addr;
		e->bad_size = size;
	}
	return false;
}

// Unicorn's constants for x29 and x30 do not follow on from x28, so adding to X0 works only up to
// 28.
int xreg(int i)
{
	return i < 29 ? UC_ARM64_REG_X0 + i : i == 29 ? UC_ARM64_REG_X29 : UC_ARM64_REG_X30;
}

// What the callee must keep: sp, x18 (the platform register), x19-x29, d8-d15.
struct Kept {
	int reg;
	const char *name;
};

// The order is a contract with call(): sp at index 0, x18-x29 at 1 to 12, d8-d15 at 13 to 20. A
// change here must also change the index arithmetic and the arrays of 21 there.
const std::vector<Kept> &kept()
{
	static const std::vector<Kept> k = [] {
		static const char *n[] = {"x18", "x19", "x20", "x21", "x22", "x23", "x24", "x25",
		                          "x26", "x27", "x28", "x29", "d8",  "d9",  "d10", "d11",
		                          "d12", "d13", "d14", "d15"};
		std::vector<Kept> v{{UC_ARM64_REG_SP, "sp"}};
		for (int i = 18; i <= 29; i++)
			v.push_back({xreg(i), n[i - 18]});
		for (int i = 0; i < 8; i++)
			v.push_back({UC_ARM64_REG_D8 + i, n[12 + i]});
		return v;
	}();
	return k;
}

// The product copies the index into each byte, so fill(1) is 0x5da0aa1f01010101. Indices below 256
// give distinct values; call() uses 0 to 30 for x registers and 100 to 107 for d8-d15, so a swap
// between kept registers shows up.
uint64_t fill(int i)
{
	return 0x5ca1ab1e00000000ull ^ (uint64_t)i * 0x0101010101010101ull;
}

} // namespace

Machine::Machine(const Function &f) : e(new Engine), code_size(f.code.size())
{
	auto fail = [](const char *what, uc_err r) { return std::string(what) + ": " + uc_strerror(r); };
	// The steps stop at the first failure, whose text becomes err. The destructor still closes an
	// engine that was opened.
	err = [&]() -> std::string {
		uc_err r = uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &e->uc);
		if (r) {
			e->uc = nullptr;
			return fail("cannot start Unicorn", r);
		}
		if ((r = uc_ctl_set_cpu_model(e->uc, UC_CPU_ARM64_MAX)))
			return fail("cannot choose the CPU model", r);
		uint32_t page = 0;
		if (uc_ctl_get_page_size(e->uc, &page) == UC_ERR_OK && page)
			e->page = page;
		// Code may fill at most 0x70000 bytes; rounded up to 64 KiB, its mapping then ends at
		// RETURN at the latest and cannot overlap the sentinel.
		if (code_size == 0 || code_size > RETURN - CODE)
			return "a function of " + std::to_string(code_size) + " bytes does not fit";
		e->end = CODE + code_size;
		if ((r = uc_mem_map(e->uc, CODE, (code_size + 0xffff) & ~0xffffull, UC_PROT_READ | UC_PROT_EXEC)) ||
		    (r = uc_mem_write(e->uc, CODE, f.code.data(), code_size)))
			return fail("cannot map the code", r);
		// brk #0 at the sentinel, should the stop there ever be missed.
		std::vector<uint8_t> brk(0x10000);
		for (size_t i = 0; i < brk.size(); i += 4)
			memcpy(&brk[i], "\x00\x00\x20\xd4", 4);
		if ((r = uc_mem_map(e->uc, RETURN, brk.size(), UC_PROT_READ | UC_PROT_EXEC)) ||
		    (r = uc_mem_write(e->uc, RETURN, brk.data(), brk.size())))
			return fail("cannot map the return sentinel", r);
		// This maps 0x50000 bytes, 0x40000 of them below sp. The space between the sentinel's
		// mapping and STACK_BASE stays unmapped, so running just off the bottom of the stack
		// faults.
		if ((r = uc_mem_map(e->uc, STACK_BASE, STACK_TOP + STACK_SLACK - STACK_BASE,
		                    UC_PROT_READ | UC_PROT_WRITE)))
			return fail("cannot map the stack", r);
		uc_hook h;
		// A begin of 1 above an end of 0 makes Unicorn call the hook for all addresses, so
		// accesses far from the function are logged too.
		if ((r = uc_hook_add(e->uc, &h, UC_HOOK_CODE, (void *)on_code, e, 1, 0)) ||
		    (r = uc_hook_add(e->uc, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, (void *)on_mem, e, 1, 0)) ||
		    (r = uc_hook_add(e->uc, &h, UC_HOOK_MEM_INVALID, (void *)on_bad, e, 1, 0)))
			return fail("cannot hook the engine", r);
		return "";
	}();
}

Machine::~Machine()
{
	if (e->uc)
		uc_close(e->uc);
	delete e;
}

std::string Machine::map(uint64_t addr, uint64_t size)
{
	if (!err.empty())
		return err;
	// Or-ing the two tests both for alignment at once, and the last comparison catches a range
	// that wraps past the top of the address space.
	if ((addr | size) & 0xffff || addr < DATA || addr + size < addr)
		return "cannot map " + hex(size) + " bytes at " + hex(addr) +
		       ": not 64 KiB-aligned, or below " + hex(DATA);
	uc_err r = uc_mem_map(e->uc, addr, size, UC_PROT_READ | UC_PROT_WRITE);
	return r ? "cannot map " + hex(size) + " bytes at " + hex(addr) + ": " + uc_strerror(r) : "";
}

bool Machine::write(uint64_t addr, const void *p, size_t n)
{
	return err.empty() && uc_mem_write(e->uc, addr, p, n) == UC_ERR_OK;
}

// Clears c first, so one Call can serve many runs. The starting values stay in x and d to be
// compared with the registers afterwards, which happens even when the run was cut short.
void Machine::call(std::initializer_list<uint64_t> args, Call &c, uint64_t limit)
{
	c.x0 = 0;
	c.reads.clear();
	c.writes.clear();
	c.insns = 0;
	c.pcs.clear();
	c.changed.clear();
	c.stop.clear();
	if (!err.empty() || args.size() > 8) {
		c.stop = err.empty() ? "more than 8 arguments" : err;
		return;
	}
	e->c = &c;
	e->limit = limit;
	e->pcs = want_pcs;
	e->seq = e->rseq = e->wseq = 0;
	e->echoes = e->next = 0;
	e->over = e->bad = false;

	auto &k = kept();
	uint64_t x[31], sp = STACK_TOP, d[8], nzcv = 0;
	for (int i = 0; i < 31; i++)
		x[i] = fill(i);
	int i = 0;
	for (uint64_t a : args)
		x[i++] = a;
	x[30] = RETURN;
	for (int j = 0; j < 8; j++)
		d[j] = fill(100 + j);
	// 31 general registers, sp, nzcv and 8 d registers make 41 entries.
	int regs[31 + 10];
	void *vals[31 + 10];
	int n = 0;
	for (int j = 0; j < 31; j++)
		regs[n] = xreg(j), vals[n++] = &x[j];
	regs[n] = UC_ARM64_REG_SP, vals[n++] = &sp;
	regs[n] = UC_ARM64_REG_NZCV, vals[n++] = &nzcv;
	for (int j = 0; j < 8; j++)
		regs[n] = UC_ARM64_REG_D8 + j, vals[n++] = &d[j];
	uc_reg_write_batch(e->uc, regs, vals, n);

	// The two zeros set neither a timeout nor an instruction count, so an endless loop ends only
	// through the limit in on_code.
	uc_err r = uc_emu_start(e->uc, CODE, RETURN, 0, 0);

	uint64_t pc = 0;
	uc_reg_read(e->uc, UC_ARM64_REG_PC, &pc);
	uc_reg_read(e->uc, UC_ARM64_REG_X0, &c.x0);
	auto place = [&](uint64_t a) { return a >= CODE && a < e->end ? "pc+" + hex(a - CODE) : hex(a); };
	// The order picks the most exact reason: a fault also sets r, so it comes before the general
	// error text. The place of a fault comes from e->pc, the last instruction on_code let through.
	if (e->bad) {
		uc_mem_type t = e->bad_type;
		const char *what = t == UC_MEM_FETCH_UNMAPPED || t == UC_MEM_FETCH_PROT ? "fetch"
		                   : t == UC_MEM_WRITE_UNMAPPED || t == UC_MEM_WRITE_PROT ? "store"
		                                                                          : "load";
		bool prot = t == UC_MEM_FETCH_PROT || t == UC_MEM_WRITE_PROT || t == UC_MEM_READ_PROT;
		c.stop = std::string(what) + " of " + std::to_string(e->bad_size) + " bytes at " +
		         (prot ? "protected " : "unmapped ") + hex(e->bad_addr) + " at " + place(e->pc);
	} else if (e->over)
		c.stop = "no return after " + std::to_string(limit) + " instructions, at " + place(pc);
	else if (r)
		c.stop = std::string(uc_strerror(r)) + " at " + place(pc);
	else if (pc != RETURN)
		c.stop = "stopped at " + place(pc);

	uint64_t v[21];
	int kr[21];
	void *kv[21];
	for (size_t j = 0; j < k.size(); j++)
		kr[j] = k[j].reg, kv[j] = &v[j];
	uc_reg_read_batch(e->uc, kr, kv, (int)k.size());
	for (size_t j = 0; j < k.size(); j++) {
		// Index 1 maps to x[18], 12 to x[29] and 13 to d[0], following the order in kept().
		uint64_t want = j == 0 ? STACK_TOP : j <= 12 ? x[17 + j] : d[j - 13];
		if (v[j] != want)
			c.changed.push_back(k[j].name);
	}
	// The Call belongs to the caller, so the engine must not hold on to it after returning.
	e->c = nullptr;
}

} // namespace emu
