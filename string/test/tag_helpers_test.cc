// The tagging helpers, read back granule by granule with LDG.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>

// Checks the pointer rounding helpers on fixed addresses, then tags parts of one PROT_MTE page and
// compares every granule's tag with an expected run. Each tagging case goes through expect_tags
// before expect_data, because expect_data resets the whole page to tag 0. That reset also gives
// the next case a clean start. Mismatches are printed and counted in failures, which decides the
// exit status.
void *alignup_mte(void *);
void *aligndown_mte(void *);
void tag_buffer_helper(void *, int);
void *tag_buffer(void *, int);

enum { page = 4096, granules = page / 16, base = 64 };
static int failures;
static char *mem;

static unsigned tag_of(uintptr_t p)
{
	return p >> 56 & 15;
}

static uintptr_t with_tag(uintptr_t p, unsigned t)
{
	return (p & ~((uintptr_t)15 << 56)) | (uintptr_t)t << 56;
}

static unsigned ldg(uintptr_t p)
{
	// LDG replaces only the tag bits of p and is not itself tag checked, so p may carry any tag.
	__asm__ volatile("ldg %0, [%0]" : "+r"(p));
	return tag_of(p);
}

static void set_all(unsigned t)
{
	// p carries t in its top byte, so both sides of the bound are cut to 48 bits before comparing.
	for (uintptr_t p = with_tag((uintptr_t)mem, t); (p & 0xffffffffffff) <
	     ((uintptr_t)mem & 0xffffffffffff) + page; p += 16)
		__asm__ volatile("stg %0, [%0]" : : "r"(p) : "memory");
}

// Fails unless granules [first, first + count) carry tag t and all others 0.
static void expect_tags(const char *what, int first, int count, unsigned t)
{
	for (int g = 0; g < granules; g++) {
		unsigned want = g >= first && g < first + count ? t : 0;
		unsigned got = ldg((uintptr_t)mem + 16 * g);
		if (got != want) {
			printf("%s: granule %d has tag %u, want %u\n", what, g, got, want);
			failures++;
			return;
		}
	}
}

static void expect_data(const char *what)
{
	// mem has tag 0, so under synchronous checking reading a granule still tagged otherwise would
	// fault.
	set_all(0);
	for (int i = 0; i < page; i++)
		if (mem[i] != (char)(i * 7)) {
			printf("%s: data byte %d changed\n", what, i);
			failures++;
			return;
		}
}

// p = mem + base + off with tag 3; covering granules as granule numbers.
struct cover {
	int off, len, first, count;
};

// The end is rounded up and the start down: {15, 200} spans 79 to 279, so 64 to 288, 14 granules.
// With {5, -3} the end 66 rounds up to 80, still one granule; with {5, -5} it is 64, leaving none.
static const cover covers[] = {
	{0, 200, 4, 13},  {15, 200, 4, 14}, {0, 16, 4, 1},  {0, 17, 4, 2},
	{1, 15, 4, 1},    {1, 16, 4, 2},    {0, 0, 4, 0},   {5, 0, 4, 1},
	{5, -3, 4, 1},    {5, -5, 4, 0},    {5, -40, 4, 0}, {16, -1, 4, 0},
};

struct step {
	unsigned from, to;
};

// Tag 15 wraps to 1 because the mask set in main leaves out tag 0.
static const step steps[] = {{0, 1}, {1, 2}, {14, 15}, {15, 1}};

static int request(unsigned long mask)
{
	return prctl(PR_SET_TAGGED_ADDR_CTRL,
	             PR_TAGGED_ADDR_ENABLE | PR_MTE_TCF_SYNC | mask << PR_MTE_TAG_SHIFT,
	             0, 0, 0);
}

int main()
{
	// Bit t of the mask permits tag t, so 0xfffe allows 1 to 15.
	if (request(0xfffe) < 0)
		return 255;
	mem = (char *)mmap(0, page, PROT_READ | PROT_WRITE | PROT_MTE,
	                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (mem == MAP_FAILED)
		return 255;
	for (int i = 0; i < page; i++)
		mem[i] = i * 7;

	const uintptr_t rounds[] = {0x1230, 0x1231, 0x123f, with_tag(0x1237, 9)};
	for (uintptr_t p : rounds) {
		uintptr_t up = (uintptr_t)alignup_mte((void *)p);
		uintptr_t down = (uintptr_t)aligndown_mte((void *)p);
		// 0x1231 becomes 0x123f, then 0x1240; an aligned address stays put, and the tag in the top
		// byte must survive.
		uintptr_t want_up = (p & 15) ? (p | 15) + 1 : p;
		if (up != want_up || down != (p & ~(uintptr_t)15)) {
			printf("rounding %#lx: up %#lx, down %#lx\n", (unsigned long)p,
			       (unsigned long)up, (unsigned long)down);
			failures++;
		}
	}

	char what[64];
	for (const cover &c : covers) {
		snprintf(what, sizeof what, "helper(base+%d, %d)", c.off, c.len);
		tag_buffer_helper((void *)with_tag((uintptr_t)mem + base + c.off, 3), c.len);
		expect_tags(what, c.first, c.count, 3);
		expect_data(what);
	}

	for (const step &s : steps) {
		uintptr_t p = with_tag((uintptr_t)mem + base + 15, s.from);
		uintptr_t q = (uintptr_t)tag_buffer((void *)p, 200);
		snprintf(what, sizeof what, "tag_buffer(tag %u)", s.from);
		if (tag_of(q) != s.to || with_tag(q, 0) != with_tag(p, 0)) {
			printf("%s returned %#lx, want tag %u at the same address\n",
			       what, (unsigned long)q, s.to);
			failures++;
		}
		expect_tags(what, 4, 14, s.to);
		expect_data(what);
	}

	// Every tag excluded: tag 0, and the granules set to it.
	tag_buffer_helper((void *)with_tag((uintptr_t)mem + base, 5), 32);
	// Granules 4 and 5 still hold tag 5 here, so the all-zero check below passes only if
	// tag_buffer rewrites them.
	if (request(0) < 0)
		return 255;
	uintptr_t q = (uintptr_t)tag_buffer((void *)with_tag((uintptr_t)mem + base, 5), 32);
	if (tag_of(q) != 0) {
		printf("tag_buffer with every tag excluded returned tag %u\n", tag_of(q));
		failures++;
	}
	expect_tags("tag_buffer with every tag excluded", 0, 0, 0);

	printf("%zu coverings, %zu tag steps, %d failures\n",
	       sizeof covers / sizeof covers[0], sizeof steps / sizeof steps[0], failures);
	return failures != 0;
}
