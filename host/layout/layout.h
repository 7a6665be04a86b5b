// Static checks on the object that holds __memcmp_aarch64: its symbol and
// section, the entry's alignment and landing pad, where the loops, the
// short path and the ordering step sit and what they are made of, its
// call-frame information, the registers it touches and the object's
// notes.  Code is decoded with Capstone; nothing is run.
#ifndef LAYOUT_H
#define LAYOUT_H

#include <string>
#include <vector>

namespace layout {

// The properties, in the order they are reported.
extern const std::vector<std::string> properties;

struct Fault {
	std::string property; // one of properties
	std::string detail;
};

struct Report {
	std::string error;         // why the object could not be read; then nothing else is set
	std::vector<Fault> faults; // at most one per property
	std::string summary;       // where the parts were found
};

// Checks function SYM in the AArch64 ELF object PATH.  A part that cannot
// be found (the symbol, a loop) is a fault, not an error; without the
// symbol only it and the notes are checked.
Report check(const std::string &path, const std::string &sym = "__memcmp_aarch64");

} // namespace layout

#endif
