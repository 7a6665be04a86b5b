// Calls one AArch64 function from a relocatable object in Unicorn and
// records what the call did: every load and store, each with the
// instruction that made it, the instructions executed, the registers a
// procedure-call-standard callee must keep, and where it returned.
//
// Address space of a Machine: the function's code at CODE, a return
// sentinel at RETURN (x30 points at it; the call ends when the PC gets
// there), a stack from STACK_BASE with sp at STACK_TOP and STACK_SLACK
// mapped bytes above it, and whatever data regions the caller maps (at
// or above DATA).
#ifndef EMU_H
#define EMU_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace emu {

constexpr uint64_t CODE = 0x10000;
constexpr uint64_t RETURN = 0x80000;
constexpr uint64_t STACK_BASE = 0xb0000;
constexpr uint64_t STACK_TOP = 0xf0000;
constexpr uint64_t STACK_SLACK = 0x10000;
constexpr uint64_t DATA = 0x1000000;

struct Function {
	std::string name;
	std::vector<uint8_t> code;
};

// Reads SYMBOL's bytes from the relocatable AArch64 ELF object PATH into F;
// returns "" or why not (unreadable, not such an object, no such defined
// function, or relocations against its section: the code must run as is).
std::string load_function(const std::string &path, const std::string &symbol, Function &f);

// One memory access.  PC is the offset of the instruction in the function
// (or the absolute address when it ran outside it).  A pair load is one
// access of both registers' width; an access that crosses a page is one.
struct Access {
	uint64_t pc;
	uint64_t addr;
	uint32_t size;
};

struct Call {
	uint64_t x0 = 0;              // the result register on return
	std::vector<Access> reads, writes;
	uint64_t insns = 0;           // instructions executed in the function
	std::vector<uint32_t> pcs;    // their offsets in order, when recording
	std::vector<std::string> changed; // sp, x18-x29, d8-d15 unequal after
	std::string stop;             // "" when it returned to x30, else why not
};

class Machine {
public:
	// Starts an engine with F's code at CODE; check error().
	explicit Machine(const Function &f);
	~Machine();
	Machine(const Machine &) = delete;
	Machine &operator=(const Machine &) = delete;

	// Returns "" once the engine is ready, or why it is not.
	const std::string &error() const { return err; }
	// Maps [addr, addr + size) readable and writable, both 64 KiB-aligned
	// and clear of the fixed areas; returns "" or why not.
	std::string map(uint64_t addr, uint64_t size);
	// Copies N bytes from P to mapped ADDR; returns false when unmapped.
	bool write(uint64_t addr, const void *p, size_t n);
	// Records the executed PCs of later calls in Call::pcs (off by default).
	void record_pcs(bool on) { want_pcs = on; }
	// Calls the function with ARGS in x0.. (at most 8) and fills C; stops
	// it after LIMIT instructions.  Every other general register and
	// d8-d15 start with distinct values, x30 with RETURN, sp with STACK_TOP.
	void call(std::initializer_list<uint64_t> args, Call &c, uint64_t limit = 1000000);
	// Size of the function's code in bytes.
	size_t size() const { return code_size; }

	struct Engine;

private:
	Engine *e = nullptr;
	std::string err;
	size_t code_size = 0;
	bool want_pcs = false;
};

} // namespace emu

#endif
