// The routine from the target build, run call by call in the emulator:
// its loads and results against the model over every length, alignment
// and first difference that matter; its loops' costs; the worked
// examples of its loads; and the emulator's own recording.
// TRACE_OBJECT names another object to run instead.
#include "trace.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

std::string object()
{
	// An empty TRACE_OBJECT counts as unset, so both cases fall back to OBJECT.
	const char *o = getenv("TRACE_OBJECT");
	return o && *o ? o : OBJECT;
}

// Holds one Rig in a static pointer that the tests use in turn. A call overwrites what the rig
// recorded of the one before, so a test must read loads() and result() before it calls again.
// Examples inherits the pointer and the set-up pair, so its suite builds and deletes a rig of its
// own.
class Trace : public testing::Test {
protected:
	// One engine per test: starting Unicorn costs more than thousands of calls.
	static void SetUpTestSuite() { rig = new trace::Rig(object(), 8192); }
	static void TearDownTestSuite()
	{
		delete rig;
		rig = nullptr;
	}
	// A fatal failure in SetUp makes gtest skip the test body, so a routine that did not load
	// gives this message and no call is made.
	void SetUp() override { ASSERT_EQ(rig->error(), ""); }
	static trace::Rig *rig;
};

trace::Rig *Trace::rig;

TEST_F(Trace, EqualRangesUpTo600)
{
	// 601 lengths at 256 pairs of alignments make 153,856 calls; sweep hands back the first rule
	// broken as text, so "" is the pass value throughout these tests.
	EXPECT_EQ(trace::sweep(*rig, 0, 600, trace::NONE), "");
}

TEST_F(Trace, EqualRangesOverPages)
{
	// Most of these sit one either side of 1024, 2048 and 4096. 8192 is the length the rig was
	// built for, so a longer one needs a larger argument in SetUpTestSuite.
	for (size_t n : {1000, 1023, 1024, 1025, 2047, 2048, 2049, 4095, 4096, 4097, 5000, 8192})
		EXPECT_EQ(trace::sweep(*rig, n, n, trace::NONE), "") << n;
}

// Every first difference up to past the realignment threshold.
TEST_F(Trace, FirstDifferenceAtEveryOffset)
{
	// Starts at 1, since a call of length 0 has no byte that could differ.
	EXPECT_EQ(trace::sweep(*rig, 1, 200, trace::EVERY), "");
}

TEST_F(Trace, FirstDifferenceAtSeams)
{
	EXPECT_EQ(trace::sweep(*rig, 201, 600, trace::SEAMS), "");
	for (size_t n : {1024, 1025, 4096, 4111, 5000})
		EXPECT_EQ(trace::sweep(*rig, n, n, trace::SEAMS), "") << n;
}

// Where paths meet, the first difference at every offset and every pair
// of alignments, not just rotating ones.
TEST_F(Trace, FirstDifferenceAtBoundariesEveryAlignment)
{
	for (size_t n : {4, 5, 7, 8, 9, 16, 17, 32, 33, 128, 129, 130, 144, 145})
		for (unsigned a = 0; a < 16; a++)
			for (unsigned b = 0; b < 16; b++)
				for (size_t p = 0; p < n; p++) {
					// The lengths add up to 807, so this makes 807 * 256 = 206,592 calls. The
					// ASSERT leaves the test at the first broken one instead of printing a failure
					// for each.
					std::string s = rig->check(trace::differ(n, a, b, p));
					ASSERT_EQ(s, "");
				}
}

TEST_F(Trace, InstructionCosts)
{
	EXPECT_EQ(trace::costs(*rig, 600), "");
}

// The worked examples: loads as offset:width, each made in the first
// range and then the second; contents 'a' + i % 23 with the differences
// given as offset:first/second in hex.
struct Example {
	size_t n;
	unsigned a, b;
	// Empty diffs mean equal ranges. The loads stand in the order they are made, and a row whose
	// ranges differ lists them only up to the load that finds the difference.
	const char *diffs, *loads;
	int twice; // bytes of each range loaded twice, -1 for unstated
	// A difference found by a single-byte load gives the difference of the two bytes, as 0xff -
	// 0x01 = 254; one found by a wider load gives 1 or -1.
	int result;
};

void PrintTo(const Example &x, std::ostream *os)
{
	*os << "n=" << x.n << " A%16=" << x.a << " B%16=" << x.b << " " << x.diffs;
}

// Take n=129, A%16=5. After 0:8 and 8:8 the 16-byte loads start at 16 - 5 = 11, where A is
// aligned, and run to 107; the last, at 113, ends with the range. Bytes 11 to 15 and 113 to 122
// are loaded twice, which is 5 + 10 = 15.
const Example examples[] = {
	{0, 0, 0, "", "", 0, 0},
	{1, 0, 0, "0:ff/01", "0:1", 0, 254},
	{1, 0, 0, "0:01/ff", "0:1", 0, -254},
	{3, 0, 0, "0:61/61 1:62/62 2:63/64", "0:1 1:1 2:1", 0, -1},
	{3, 0, 0, "0:00/00 1:00/00 2:ff/00", "0:1 1:1 2:1", 0, 255},
	{4, 0, 0, "0:01/00 1:00/ff 2:00/ff 3:00/ff", "0:4", 0, 1},
	{4, 0, 0, "0:00/01 1:ff/00 2:ff/00 3:ff/00", "0:4", 0, -1},
	{5, 0, 0, "4:01/ff", "0:4 4:1", 0, -254},
	{5, 0, 0, "0:01/ff", "0:4", 0, -1},
	{7, 0, 0, "6:ff/00", "0:4 4:1 5:1 6:1", 0, 255},
	{7, 0, 0, "3:80/7f", "0:4", 0, 1},
	{8, 5, 0, "", "0:8 0:8", 8, 0},
	{8, 5, 0, "7:80/7f", "0:8", -1, 1},
	{9, 5, 0, "", "0:8 1:8", 7, 0},
	{15, 5, 0, "", "0:8 7:8", 1, 0},
	{16, 5, 0, "", "0:8 8:8", 0, 0},
	{17, 5, 0, "", "0:8 8:8 1:16", 15, 0},
	{17, 5, 0, "16:80/7f", "0:8 8:8 1:16", 15, 1},
	{24, 0, 0, "10:01/02 11:ff/00", "0:8 8:8", -1, -1},
	{32, 5, 0, "", "0:8 8:8 16:16", 0, 0},
	{33, 5, 0, "", "0:8 8:8 16:16 17:16", 15, 0},
	{48, 5, 0, "", "0:8 8:8 16:16 32:16", 0, 0},
	{49, 5, 0, "", "0:8 8:8 16:16 32:16 33:16", 15, 0},
	{64, 0, 0, "40:00/01 50:ff/00", "0:8 8:8 16:16 32:16", -1, -1},
	{128, 5, 0, "", "0:8 8:8 16:16 32:16 48:16 64:16 80:16 96:16 112:16", 0, 0},
	{129, 0, 0, "", "0:8 8:8 16:16 32:16 48:16 64:16 80:16 96:16 112:16 113:16", 15, 0},
	{129, 5, 0, "", "0:8 8:8 11:16 27:16 43:16 59:16 75:16 91:16 107:16 113:16", 15, 0},
	{129, 15, 0, "", "0:8 8:8 1:16 17:16 33:16 49:16 65:16 81:16 97:16 113:16", 15, 0},
	{130, 15, 0, "", "0:8 8:8 1:16 17:16 33:16 49:16 65:16 81:16 97:16 113:16 114:16", 30, 0},
	{200, 0, 15, "",
	 "0:8 8:8 16:16 32:16 48:16 64:16 80:16 96:16 112:16 128:16 144:16 160:16 176:16 184:16", 8, 0},
	{200, 0, 15, "199:7f/80",
	 "0:8 8:8 16:16 32:16 48:16 64:16 80:16 96:16 112:16 128:16 144:16 160:16 176:16 184:16", 8, -1},
	{200, 3, 9, "100:ff/00", "0:8 8:8 13:16 29:16 45:16 61:16 77:16 93:16", -1, 1},
};

trace::Case make(const Example &x)
{
	trace::Case c{x.n, x.a, x.b, std::vector<uint8_t>(x.n), {}};
	for (size_t i = 0; i < x.n; i++)
		c.s1[i] = 'a' + i % 23;
	// Copied before the differences go in, so a pair such as 0:61/61 may also replace the byte in
	// both ranges.
	c.s2 = c.s1;
	std::istringstream in(x.diffs);
	for (std::string d; in >> d;) {
		// stoul stops at the first character that is not a digit of its base. "11:ff/00" gives
		// offset 11, then 0xff from after the colon and 0x00 from after the slash. Offsets are not
		// checked here and must be below n.
		size_t off = std::stoul(d), at = d.find(':'), sl = d.find('/');
		c.s1[off] = (uint8_t)std::stoul(d.substr(at + 1), nullptr, 16);
		c.s2[off] = (uint8_t)std::stoul(d.substr(sl + 1), nullptr, 16);
	}
	return c;
}

// Writes loads in the notation of Example::loads, so one string comparison covers their number,
// order, offsets and widths.
std::string show(const std::vector<model::Load> &v)
{
	std::string s;
	for (auto &l : v)
		s += (s.empty() ? "" : " ") + std::to_string(l.off) + ":" + std::to_string(l.width);
	return s;
}

// Counts the bytes of one range that the last call loaded exactly twice; bytes loaded three times
// do not count. N must be that call's length, because loads inside the range index k directly.
int twice(const trace::Rig &r, size_t n, int range)
{
	std::vector<int> k(n);
	for (auto &l : r.loads())
		if (l.range == range && l.inside)
			for (unsigned i = 0; i < l.width; i++)
				k[l.off + i]++;
	return (int)std::count(k.begin(), k.end(), 2);
}

class Examples : public Trace, public testing::WithParamInterface<Example> {};

TEST_P(Examples, LoadsAndResult)
{
	const Example &x = GetParam();
	trace::Case c = make(x);
	rig->run(c);
	// run() checks nothing, so a call that did not return has to be caught here before its loads
	// and result are compared.
	ASSERT_EQ(rig->call().stop, "");
	std::vector<model::Load> first, second;
	for (auto &l : rig->loads()) {
		// Must come before the cast below: an offset outside the range can be negative, or a plain
		// address.
		ASSERT_TRUE(l.inside) << "range " << l.range << " offset " << l.off << " width " << l.width;
		(l.range == 1 ? first : second).push_back({(size_t)l.off, l.width});
	}
	EXPECT_EQ(show(first), x.loads);
	EXPECT_EQ(show(second), x.loads);
	// Loads at even indexes belong to the first range and those at odd indexes to the second,
	// which is the pairing the two separate lists above cannot show.
	for (size_t i = 0; i < rig->loads().size(); i++)
		EXPECT_EQ(rig->loads()[i].range, (int)(i % 2) + 1) << "load " << i + 1 << " from the wrong range";
	if (x.twice >= 0) {
		EXPECT_EQ(twice(*rig, x.n, 1), x.twice);
		EXPECT_EQ(twice(*rig, x.n, 2), x.twice);
	}
	EXPECT_EQ(rig->result(), x.result);

	// The model gets A%16 and not B%16. Running it on the same row shows whether a mismatch lies
	// in the row or in the routine.
	model::Expect m = model::memcmp(c.s1.data(), c.s2.data(), c.n, c.a);
	EXPECT_EQ(show(m.loads), x.loads) << "the model";
	EXPECT_EQ(m.result, x.result) << "the model";
}

// gtest wants unique names made of letters, digits and underscores. Several rows share n, a and b,
// so the index is added: the first row for n=5 is n5_A0_B0_7.
std::string name(const testing::TestParamInfo<Example> &i)
{
	std::string s = "n" + std::to_string(i.param.n) + "_A" + std::to_string(i.param.a) + "_B" +
	                std::to_string(i.param.b) + "_" + std::to_string(i.index);
	return s;
}

INSTANTIATE_TEST_SUITE_P(Worked, Examples, testing::ValuesIn(examples), name);

// The model's rows for equal ranges against the stated table: how many
// loads, every byte loaded once or twice, and how many twice.
TEST(Model, EqualRowsMatchTheTable)
{
	std::vector<uint8_t> z(2100);
	for (size_t n = 0; n <= 2100; n++)
		for (unsigned k = 0; k < 16; k++) {
			auto up = [](size_t x) { return (x + 15) / 16; };
			// Distance from the end of the range to the next 16-byte boundary of A. Above 128
			// bytes the last load overlaps the one before by this much: n=129, k=5 gives 134 % 16
			// = 6, so 10.
			size_t e = (16 - (k + n) % 16) % 16;
			// From 4 to 7 bytes there is one word and n - 4 single bytes, hence n - 3. Above 128
			// the k bytes lost to realignment count as well: n=129, k=5 gives 3 + up(102) = 10
			// loads.
			size_t loads = n < 4 ? n : n < 8 ? n - 3 : n <= 16 ? 2 : n <= 32 ? 3
			               : n <= 128 ? 3 + up(n - 32) : 3 + up(n - 32 + k);
			size_t twice = n < 8 ? 0 : n <= 16 ? 16 - n : n <= 32 ? 32 - n
			               : n <= 128 ? (16 - n % 16) % 16 : k + e;
			model::Expect x = model::memcmp(z.data(), z.data(), n, k);
			ASSERT_EQ(x.loads.size(), loads) << "n=" << n << " k=" << k;
			std::vector<int> c(n);
			for (auto &l : x.loads) {
				ASSERT_LE(l.off + l.width, n) << "n=" << n << " k=" << k;
				for (unsigned i = 0; i < l.width; i++)
					c[l.off + i]++;
			}
			EXPECT_EQ(std::count(c.begin(), c.end(), 0), 0) << "n=" << n << " k=" << k;
			EXPECT_EQ(std::count(c.begin(), c.end(), 2), (long)twice) << "n=" << n << " k=" << k;
			// With no byte at zero, this sum also rules out a byte loaded three times or more.
			EXPECT_EQ((size_t)std::count(c.begin(), c.end(), 1) + twice, n) << "n=" << n << " k=" << k;
			EXPECT_EQ(x.result, 0);
		}
}

// The emulator on its own, on a few hand-assembled instructions.
struct Snippet {
	const char *what;
	std::vector<uint32_t> code;
	uint64_t x0, x1, x2;
	// The pc of an access is counted in bytes from the start of the code, so the second
	// instruction's load has pc 4.
	std::vector<emu::Access> reads, writes;
	std::vector<std::string> changed;
	const char *stop; // words of the reason it did not return, "" when it did
	uint64_t result, insns;
};

void PrintTo(const Snippet &s, std::ostream *os)
{
	*os << s.what;
}

constexpr uint32_t RET = 0xd65f03c0;
// An access that starts a few bytes below P crosses the boundary and must still be recorded once,
// at its full width.
constexpr uint64_t D = emu::DATA, P = emu::DATA + 0x1000; // P: a page boundary

const Snippet snippets[] = {
	{"add x0, x0, x1", {0x8b010000, RET}, 2, 3, 0, {}, {}, {}, "", 5, 2},
	{"ldp across a page", {0xa9401003, RET}, P - 4, 0, 0, {{0, P - 4, 16}}, {}, {}, "", P - 4, 2},
	{"ldr across a page", {0xf9400003, RET}, P - 3, 0, 0, {{0, P - 3, 8}}, {}, {}, "", P - 3, 2},
	{"two ldr, one pc each", {0xf9400003, 0xf9400003, RET}, D, 0, 0, {{0, D, 8}, {4, D, 8}}, {}, {},
	 "", D, 3},
	{"ldur before x1", {0xf85ff025, RET}, 0, D + 8, 0, {{0, D + 7, 8}}, {}, {}, "", 0, 2},
	{"stur below sp", {0xf81f03e0, RET}, 7, 0, 0, {}, {{0, emu::STACK_TOP - 16, 8}}, {}, "", 7, 2},
	{"stp across a page", {0xa9000440, RET}, 1, 2, P - 5, {}, {{0, P - 5, 16}}, {}, "", 1, 2},
	{"mov x19, 1", {0xd2800033, RET}, 0, 0, 0, {}, {}, {"x19"}, "", 0, 2},
	{"fmov d8, x0", {0x9e670008, RET}, 1, 0, 0, {}, {}, {"d8"}, "", 1, 2},
	{"add sp, sp, 16", {0x910043ff, RET}, 0, 0, 0, {}, {}, {"sp"}, "", 0, 2},
	{"br x1 to data", {0xd61f0020}, 0, D, 0, {}, {}, {}, "fetch", 0, 1},
	{"b .", {0x14000000}, 0, 0, 0, {}, {}, {}, "no return", 0, 1000},
	{"ret to x1", {0xaa0103fe, RET}, 0, D, 0, {}, {}, {}, "fetch", 0, 2},
};

class Emu : public testing::TestWithParam<Snippet> {};

TEST_P(Emu, Records)
{
	const Snippet &s = GetParam();
	emu::Function f{"f", std::vector<uint8_t>(s.code.size() * 4)};
	// Copies the words in host byte order. AArch64 fetches instructions little-endian, so this
	// relies on a little-endian host.
	memcpy(f.code.data(), s.code.data(), f.code.size());
	emu::Machine m(f);
	ASSERT_EQ(m.error(), "");
	ASSERT_EQ(m.map(emu::DATA, 0x10000), "");
	emu::Call c;
	// The limit of 1000 instructions is what ends "b .", whose row expects exactly 1000.
	m.call({s.x0, s.x1, s.x2}, c, 1000);
	if (*s.stop)
		EXPECT_NE(c.stop.find(s.stop), std::string::npos) << c.stop;
	else
		EXPECT_EQ(c.stop, "");
	auto same = [](const std::vector<emu::Access> &a, const std::vector<emu::Access> &b) {
		return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](auto &x, auto &y) {
			       return x.pc == y.pc && x.addr == y.addr && x.size == y.size;
		       });
	};
	EXPECT_TRUE(same(c.reads, s.reads)) << c.reads.size() << " reads";
	EXPECT_TRUE(same(c.writes, s.writes)) << c.writes.size() << " writes";
	EXPECT_EQ(c.changed, s.changed);
	if (!*s.stop)
		EXPECT_EQ(c.x0, s.result);
	EXPECT_EQ(c.insns, s.insns);
}

INSTANTIATE_TEST_SUITE_P(Snippets, Emu, testing::ValuesIn(snippets));

TEST(EmuLoad, RefusesWhatCannotRun)
{
	emu::Function f;
	EXPECT_EQ(emu::load_function(object(), "__memcmp_aarch64", f), "");
	EXPECT_EQ(f.code.size() % 4, 0u);
	// "memcmp" is the start of the rest of __memcmp_aarch64, so this also shows that a partial
	// name does not match.
	std::string e = emu::load_function(object(), "memcmp", f);
	EXPECT_NE(e.find("no symbol memcmp"), std::string::npos) << e;
	e = emu::load_function("/nonexistent.o", "f", f);
	EXPECT_NE(e.find("cannot read"), std::string::npos) << e;

	// The object with its one relocation section pointed at the code.
	std::ifstream in(object(), std::ios::binary);
	// The extra parentheses around the first argument keep this from being parsed as a function
	// declaration.
	std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	ASSERT_GT(b.size(), sizeof(Elf64_Ehdr));
	Elf64_Ehdr eh;
	memcpy(&eh, b.data(), sizeof eh);
	std::vector<Elf64_Shdr> sh(eh.e_shnum);
	memcpy(sh.data(), b.data() + eh.e_shoff, sh.size() * sizeof sh[0]);
	unsigned text = 0;
	while (text < sh.size() && !(sh[text].sh_flags & SHF_EXECINSTR))
		text++;
	bool moved = false;
	for (unsigned i = 0; i < sh.size(); i++) {
		Elf64_Shdr s = sh[i];
		// sh_info of a RELA section is the index of the section it patches, so changing that one
		// field makes its entries apply to the code.
		if (s.sh_type == SHT_RELA && s.sh_size && s.sh_info != text) {
			s.sh_info = text;
			memcpy(b.data() + eh.e_shoff + i * sizeof s, &s, sizeof s);
			moved = true;
		}
	}
	ASSERT_TRUE(moved) << "no relocation section to move";
	std::string tmp = testing::TempDir() + "relocated.o";
	// The unnamed stream is destroyed at the end of this statement, which flushes and closes the
	// file before load_function reads it.
	std::ofstream(tmp, std::ios::binary).write(b.data(), b.size());
	e = emu::load_function(tmp, "__memcmp_aarch64", f);
	EXPECT_NE(e.find("has relocations"), std::string::npos) << e;
}

} // namespace
