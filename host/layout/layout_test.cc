// The layout checks on the routine's built object, where every property
// must hold, and on damaged copies of it, which must be refused or
// faulted without reading outside the file.
#include "layout.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the check once, on first use, and hands the same report to each Holds case.
const layout::Report &built()
{
	static layout::Report r = layout::check(OBJECT);
	return r;
}

class Holds : public testing::TestWithParam<std::string> {};

TEST_P(Holds, OnTheBuiltObject)
{
	// A report with an error carries no faults, so without this stop the loop below would pass
	// with nothing checked.
	ASSERT_EQ(built().error, "");
	for (auto &f : built().faults)
		EXPECT_NE(f.property, GetParam()) << f.detail;
}

INSTANTIATE_TEST_SUITE_P(Layout, Holds, testing::ValuesIn(layout::properties),
                         [](const testing::TestParamInfo<std::string> &i) {
	                         std::string s = i.param;
	                         // gtest takes only letters, digits and underscores in a case name, so
	                         // "BTI note" becomes "BTI_note"; two properties must not end up with
	                         // the same name.
	                         for (char &c : s)
		                         if (!isalnum((unsigned char)c))
			                         c = '_';
	                         return s;
                         });

Bytes object()
{
	std::ifstream f(OBJECT, std::ios::binary);
	return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Returns a pointer into b, so a write through it damages the copy itself. It follows the headers
// without bounds checks: call it on an intact object, and don't resize b while holding the result.
Elf64_Shdr *section(Bytes &b, const char *name)
{
	auto *eh = (Elf64_Ehdr *)b.data();
	auto *sh = (Elf64_Shdr *)(b.data() + eh->e_shoff);
	const char *names = (const char *)b.data() + sh[eh->e_shstrndx].sh_offset;
	for (int i = 0; i < eh->e_shnum; i++)
		if (!strcmp(names + sh[i].sh_name, name))
			return &sh[i];
	return nullptr;
}

struct Damage {
	const char *name;
	std::function<void(Bytes &)> make;
	const char *property; // "" when the object must be refused whole
	const char *words;
};

void PrintTo(const Damage &d, std::ostream *os) { *os << d.name; }

// In the property note, three 4-byte header words and "GNU" fill bytes 0 to 15; the property's
// type is at 16, its size at 20 and its bits at 24. Writing 1 at 16 turns 0xc0000000 into
// 0xc0000001. The far e_shoff is chosen near the top of the range: adding even one 64-byte header
// wraps to 55, which a plain sum check would accept.
const Damage damages[] = {
	{"empty", [](Bytes &b) { b.clear(); }, "", "not an ELF file"},
	{"text", [](Bytes &b) { b.assign({'#', '!', '/', 'b', 'i', 'n', '\n'}); }, "", "not an ELF file"},
	{"x86_64", [](Bytes &b) { ((Elf64_Ehdr *)b.data())->e_machine = EM_X86_64; }, "", "AArch64"},
	{"header_only", [](Bytes &b) { b.resize(sizeof(Elf64_Ehdr)); }, "", "truncated"},
	{"section_table_far", [](Bytes &b) { ((Elf64_Ehdr *)b.data())->e_shoff = ~0ull - 8; }, "", "truncated"},
	{"code_past_end", [](Bytes &b) { section(b, ".text")->sh_size = 1u << 30; }, "", "past the end"},
	{"name_past_strtab", [](Bytes &b) { section(b, ".text")->sh_name = 1u << 30; }, "", "out of range"},
	{"note_past_section",
	 [](Bytes &b) {
		 Elf64_Shdr *s = section(b, ".note.gnu.property");
		 uint32_t big = 1u << 30;
		 memcpy(b.data() + s->sh_offset, &big, 4);
	 },
	 "", "runs past its section"},
	{"bti_bit_clear", [](Bytes &b) { b[section(b, ".note.gnu.property")->sh_offset + 24] = 0; },
	 "BTI note", "without the BTI bit"},
	{"no_feature_and", [](Bytes &b) { b[section(b, ".note.gnu.property")->sh_offset + 16] = 1; },
	 "BTI note", "no GNU_PROPERTY_AARCH64_FEATURE_1_AND"},
	{"cie_past_section",
	 [](Bytes &b) {
		 Elf64_Shdr *s = section(b, ".eh_frame");
		 uint32_t big = 1u << 30;
		 memcpy(b.data() + s->sh_offset, &big, 4);
	 },
	 "call frames", "runs past its end"},
	{"fde_without_cie",
	 [](Bytes &b) {
		 // The second record starts at 4 + len, and its CIE pointer, a distance back from the
		 // field itself, lies 4 bytes further: at 24 when len is 16. A distance of 1 MiB reaches
		 // back before the section's start.
		 Elf64_Shdr *s = section(b, ".eh_frame");
		 uint32_t len, id = 1u << 20;
		 memcpy(&len, b.data() + s->sh_offset, 4);
		 memcpy(b.data() + s->sh_offset + 4 + len + 4, &id, 4);
	 },
	 "call frames", "names no CIE"},
};

class Damaged : public testing::TestWithParam<Damage> {};

TEST_P(Damaged, IsRefusedOrFaulted)
{
	const Damage &d = GetParam();
	Bytes b = object();
	ASSERT_GT(b.size(), sizeof(Elf64_Ehdr));
	d.make(b);
	std::string path = testing::TempDir() + "layout_" + d.name + ".o";
	// The temporary stream closes at the end of this statement, so the file is complete before
	// check opens it.
	std::ofstream(path, std::ios::binary).write((const char *)b.data(), b.size());
	layout::Report r = layout::check(path);
	if (!*d.property) {
		EXPECT_NE(r.error.find(d.words), std::string::npos) << "error: " << r.error;
		return;
	}
	ASSERT_EQ(r.error, "");
	// Stays empty when the property has no fault, and the search for d.words then fails.
	std::string got;
	for (auto &f : r.faults)
		if (f.property == d.property)
			got = f.detail;
	EXPECT_NE(got.find(d.words), std::string::npos) << d.property << ": " << got;
}

INSTANTIATE_TEST_SUITE_P(Layout, Damaged, testing::ValuesIn(damages),
                         [](const testing::TestParamInfo<Damage> &i) { return std::string(i.param.name); });

TEST(LayoutObject, MissingFileIsRefused)
{
	EXPECT_NE(layout::check(testing::TempDir() + "no_such.o").error.find("cannot open"), std::string::npos);
}

TEST(LayoutObject, OtherSymbolIsNotFound)
{
	layout::Report r = layout::check(OBJECT, "memcmp");
	ASSERT_EQ(r.error, "");
	// Exactly one fault also means the notes, still checked without the symbol, hold.
	ASSERT_EQ(r.faults.size(), 1u);
	EXPECT_EQ(r.faults[0].property, "symbol");
	EXPECT_NE(r.faults[0].detail.find("no definition of memcmp"), std::string::npos);
}

} // namespace
