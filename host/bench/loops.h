// The loops of a routine as its object holds them, and what llvm-mca's
// scheduling models make of them.
#ifndef LOOPS_H
#define LOOPS_H

#include <string>
#include <vector>

namespace loops {

struct Insn {
	unsigned long addr;
	std::string mnem; // "" for a label
	std::string ops;  // branch targets as the labels .Lloop and .Lexit
	std::string shown; // operands as disassembled
};

// A body that ends in a conditional branch back to its first instruction.
struct Loop {
	unsigned long start, end; // addresses of the first and the branch
	std::vector<Insn> body;
	unsigned bytes;           // bytes of each range per iteration
	std::string kind;         // "block", "word" or "byte", by its loads
};

// Fills LOOPS with the loops of SYMBOL in OBJECT, disassembled by
// llvm-objdump-19; returns "" or why not (no such symbol, no loop).
std::string find(const std::string &object, const std::string &symbol, std::vector<Loop> &out);

// Returns LOOP's body as assembly for llvm-mca; with LOADS_ONLY, its
// loads alone.
std::string source(const Loop &l, bool loads_only = false);

struct Model {
	std::string cpu;
	double cycles = 0;        // per iteration, default dispatch
	double lifted = 0;        // per iteration, dispatch limit lifted
	double bound = 0;         // per iteration, the loop's loads alone
	unsigned width = 0, lifted_width = 0; // dispatch widths used
};

// Runs llvm-mca-19 on LOOP for CPU; returns "" or why not.
std::string model(const Loop &l, const std::string &cpu, Model &m);

// Returns llvm-mca-19's version line, or "" when it does not run.
std::string mca_version();

// Runs CMD through the shell; returns its exit status, -1 when it could
// not start, and its output (stdout and stderr) in OUT.
int run(const std::string &cmd, std::string &out);

} // namespace loops

#endif
