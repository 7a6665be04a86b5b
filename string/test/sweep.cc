// Over-read sweep: every length 0 to 512 at every pair of alignments mod
// 16, each range alone in its covering granules under synchronous tag
// checking, and both pointers equal; then each range flush against an
// inaccessible page, which catches a one-byte over-read that stays inside
// a granule.  The bytes just outside each range are random, so a load of
// them shows in the exact result.  The first stray load is reported as
// one line and ends the run.  --pages runs the inaccessible pages alone,
// which needs no tagging.
#include <setjmp.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <ucontext.h>

#include "result_model.h"

extern "C" int __memcmp_aarch64(const void *, const void *, size_t);

enum { maxn = 512, page = 4096, base = 1024 };

static const uintptr_t addr_mask = ((uintptr_t)1 << 56) - 1;

struct range {
	const char *name;
	uintptr_t mem, len; // accessible memory, untagged
	bool tagging;       // else an inaccessible page lies on each side
	uintptr_t lo, hi;   // granules now carrying tag t
	unsigned t;
	uintptr_t p;        // start, untagged
	unsigned char *q;   // start as passed to the routine
};

static range r1, r2; // tagged
static range g1, g2; // between inaccessible pages
static unsigned char src[maxn], m1[maxn], m2[maxn]; // contents; model's copy
static uint32_t seed = 2463534242u;
static long calls;

// What is running, for the report of a fault.
static const char *how;
static size_t cur_n;
static range *cur1, *cur2;
static volatile int in_call;

static sigjmp_buf jb;
static int fcode;
static uintptr_t faddr, fpc;
static char wrong[256];

static unsigned char rnd()
{
	seed ^= seed << 13;
	seed ^= seed >> 17;
	seed ^= seed << 5;
	return seed >> 24;
}

static uintptr_t tagged(uintptr_t a, unsigned t)
{
	return a | (uintptr_t)t << 56;
}

static void stg(uintptr_t a)
{
	__asm__ volatile("stg %0, [%0]" : : "r"(a) : "memory");
}

// Writes v at a through a pointer with a's granule tag; skips a outside r.
static void poke(range &r, uintptr_t a, unsigned char v)
{
	if (a < r.mem || a >= r.mem + r.len)
		return;
	unsigned t = a >= r.lo && a < r.hi ? r.t : 0;
	*(volatile unsigned char *)tagged(a, t) = v;
}

// Puts r's n bytes at p with tag t: only the granules covering them (none
// for n = 0) carry t, every other granule of the mapping tag 0; the 16 to
// 31 bytes on each side are random.
static void place(range &r, uintptr_t p, size_t n, unsigned t)
{
	uintptr_t lo = p & ~(uintptr_t)15, hi = (p + n + 15) & ~(uintptr_t)15;
	if (r.tagging) {
		// Clearing the last case's granules first leaves no stale tag.
		for (uintptr_t a = r.lo; a < r.hi; a += 16)
			stg(a);
		r.lo = lo, r.hi = n ? hi : lo, r.t = t;
		for (uintptr_t a = r.lo; a < r.hi; a += 16)
			stg(tagged(a, t));
	} else {
		t = 0;
	}
	r.p = p;
	r.q = (unsigned char *)tagged(p, t);
	memcpy(r.q, src, n);
	for (uintptr_t a = lo - 16; a < p; a++)
		poke(r, a, rnd());
	for (uintptr_t a = p + n; a < hi + 16; a++)
		poke(r, a, rnd());
}

static unsigned mod16(const range *r)
{
	return r->p & 15;
}

// The model's value for length n with m1 and m2 as they are now, one
// difference planted at `at` (none when negative) with x in the first
// range.  The contents do not depend on the placement, so each value is
// worked out once per length.
static int want(size_t n, long at, unsigned char x)
{
	static size_t memo_n = (size_t)-1;
	static int memo[maxn + 1][2];
	static bool known[maxn + 1][2];
	if (n != memo_n) {
		memset(known, 0, sizeof known);
		memo_n = n;
	}
	int i = at + 1, j = x >> 7;
	if (!known[i][j])
		memo[i][j] = model(m1, m2, n), known[i][j] = true;
	return memo[i][j];
}

// Calls the routine on a and b and keeps the first wrong result until the
// length is done, so that a stray load it causes at another placement is
// reported in its place.
static void check(const unsigned char *a, const unsigned char *b, size_t n,
                  long at, unsigned char x)
{
	cur_n = n;
	in_call = 1;
	int got = __memcmp_aarch64(a, b, n);
	in_call = 0;
	calls++;
	int w = want(n, at, x);
	if (got == w || wrong[0])
		return;
	char where[48] = "equal ranges";
	if (at >= 0)
		snprintf(where, sizeof where, "first difference at offset %ld", at);
	snprintf(wrong, sizeof wrong,
	         "wrong result: n=%zu A%%16=%u B%%16=%u %s: got %d, want %d (%s, random bytes around the ranges)",
	         n, mod16(cur1), mod16(cur2), where, got, w, how);
}

// Compares the two placed ranges equal, then with one difference at each
// place where a path ends: the first byte, the seams of the short path,
// the words at 0 and 8, the first block (realigned or not), the middle,
// the tail's two words and the last byte.
static void calls_on(range &a, range &b, size_t n)
{
	cur1 = &a, cur2 = &b;
	check(a.q, b.q, n, -1, 0);
	long k = mod16(&a), m = n;
	long at[] = {0, 3, 4, 8, 16 - k, 16, 24 - k, 24, m / 2,
	             m - 17, m - 16, m - 9, m - 8, m - 1};
	unsigned dir = k + mod16(&b);
	for (size_t i = 0; i < sizeof at / sizeof at[0]; i++) {
		long p = at[i];
		bool seen = false;
		for (size_t j = 0; j < i; j++)
			seen |= at[j] == p;
		if (p < 0 || p >= m || seen)
			continue;
		unsigned char x = dir++ & 1 ? 0x80 : 0x7f, y = x ^ 0xff;
		a.q[p] = m1[p] = x;
		b.q[p] = m2[p] = y;
		check(a.q, b.q, n, p, x);
		a.q[p] = b.q[p] = m1[p] = m2[p] = src[p];
	}
}

static void on_fault(int, siginfo_t *si, void *uc)
{
	fcode = si->si_code;
	faddr = (uintptr_t)si->si_addr & addr_mask;
	fpc = ((ucontext_t *)uc)->uc_mcontext.pc;
	siglongjmp(jb, 1);
}

// Prints the one line for the fault caught, naming the range it hit;
// returns the exit status, 2 when the fault was not the routine's.
static int report()
{
	if (!in_call) {
		printf("sweep: ERROR: fault outside the routine at pc 0x%lx, address 0x%lx (si_code %d; %s)\n",
		       (unsigned long)fpc, (unsigned long)faddr, fcode, how);
		return 2;
	}
	range *r = 0;
	range *rs[] = {cur1, cur2};
	for (range *c : rs) {
		uintptr_t g = c->tagging ? 0 : page;
		if (faddr >= c->mem - g && faddr < c->mem + c->len + g)
			r = c;
	}
	char what[96] = "load outside both ranges";
	const char *kind = "stray load";
	if (r) {
		long off = (long)(faddr - r->p);
		kind = off < 0 ? "under-read" : (size_t)off >= cur_n ? "over-read" : "fault inside the range";
		snprintf(what, sizeof what, "%s offset %ld",
		         cur1 == cur2 ? "the range (both pointers)" : r->name, off);
	}
	char cause[32] = "tag check fault";
	if (fcode == SEGV_ACCERR || fcode == SEGV_MAPERR)
		strcpy(cause, "page fault");
	else if (fcode != SEGV_MTESERR)
		snprintf(cause, sizeof cause, "SIGSEGV code %d", fcode);
	printf("sweep: FAIL: %s: n=%zu A%%16=%u B%%16=%u %s, at __memcmp_aarch64+0x%lx (%s; %s)\n",
	       kind, cur_n, mod16(cur1), mod16(cur2), what,
	       (unsigned long)(fpc - (uintptr_t)__memcmp_aarch64), cause, how);
	return 1;
}

static uintptr_t map(size_t len, int prot)
{
	void *p = mmap(0, len, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	return p == MAP_FAILED ? 0 : (uintptr_t)p;
}

// Maps an accessible page between two inaccessible ones.
static uintptr_t guarded()
{
	uintptr_t m = map(3 * page, PROT_NONE);
	if (!m || mprotect((void *)(m + page), page, PROT_READ | PROT_WRITE))
		return 0;
	return m + page;
}

// Length n with each range alone in its covering granules, at every pair
// of alignments, then with both pointers equal.
static void tagged(size_t n)
{
	// Fresh tags each case, never 0 and never the same for both ranges.
	static unsigned t;
	how = "tagged granules";
	for (unsigned ka = 0; ka < 16; ka++)
		for (unsigned kb = 0; kb < 16; kb++) {
			t = t % 15 + 1;
			place(r1, r1.mem + base + ka, n, t);
			place(r2, r2.mem + base + kb, n, t % 15 + 1);
			calls_on(r1, r2, n);
		}
	how = "both pointers equal";
	for (unsigned ka = 0; ka < 16; ka++) {
		t = t % 15 + 1;
		place(r1, r1.mem + base + ka, n, t);
		cur1 = cur2 = &r1;
		check(r1.q, r1.q, n, -1, 0);
	}
}

// Length n with each range starting at a page start or ending at a page
// end, next to a page that cannot be read: exact to the byte, and needs no
// tagging.
static void pages(size_t n)
{
	how = "ranges flush against inaccessible pages";
	for (int e = 0; e < 4; e++) {
		place(g1, e & 1 ? g1.mem + page - n : g1.mem, n, 0);
		place(g2, e & 2 ? g2.mem + page - n : g2.mem, n, 0);
		calls_on(g1, g2, n);
	}
}

int main(int argc, char **argv)
{
	bool tags = argc < 2;
	if (argc > 2 || (argc == 2 && strcmp(argv[1], "--pages"))) {
		puts("usage: sweep [--pages]  (--pages: only the ranges next to inaccessible pages, no tagging)");
		return 2;
	}
	unsigned long ctl = PR_TAGGED_ADDR_ENABLE | PR_MTE_TCF_SYNC |
	                    0xfffeUL << PR_MTE_TAG_SHIFT;
	if (tags && prctl(PR_SET_TAGGED_ADDR_CTRL, ctl, 0, 0, 0) < 0) {
		puts("sweep: UNAVAILABLE: memory tagging unavailable: the tag-check control request was refused");
		return 255;
	}
	r1.name = g1.name = "first range";
	r2.name = g2.name = "second range";
	g1.mem = guarded(), g2.mem = guarded();
	if (tags) {
		r1.mem = map(page, PROT_READ | PROT_WRITE | PROT_MTE);
		r2.mem = map(page, PROT_READ | PROT_WRITE | PROT_MTE);
	}
	if (!g1.mem || !g2.mem || (tags && (!r1.mem || !r2.mem))) {
		puts("sweep: UNAVAILABLE: cannot map the tagged or guarded pages");
		return 255;
	}
	r1.len = r2.len = page;
	r1.tagging = r2.tagging = true;
	g1.len = g2.len = page;

	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_sigaction = on_fault;
	sa.sa_flags = SA_SIGINFO;
	sigaction(SIGSEGV, &sa, 0);
	if (sigsetjmp(jb, 1))
		return report();

	for (size_t i = 0; i < maxn; i++)
		src[i] = m1[i] = m2[i] = rnd();
	for (size_t n = 0; n <= maxn; n++) {
		if (tags)
			tagged(n);
		pages(n);
		if (wrong[0]) {
			printf("sweep: FAIL: %s\n", wrong);
			return 1;
		}
	}
	if (tags)
		printf("sweep: PASS: n=0..%d at all 256 alignment pairs mod 16 in tagged granules, with equal pointers, and flush against inaccessible pages: %ld calls, no load outside either range, every result exact\n",
		       (int)maxn, calls);
	else
		printf("sweep: PASS: n=0..%d flush against inaccessible pages at both ends of both ranges: %ld calls, no load outside either range, every result exact\n",
		       (int)maxn, calls);
	return 0;
}
