// The routine on a page with branch-target enforcement.  A musl program
// cannot be guarded as a whole (its start-up code has no landing pads),
// so the routine's code is copied to one page mapped with PROT_BTI: an
// indirect call to its entry must run, one to the instruction after the
// pad must trap.  Exits 77 when the CPU or kernel does not enforce pads.
#include <elf.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

extern "C" int __memcmp_aarch64(const void *, const void *, size_t);
typedef int cmp_fn(const void *, const void *, size_t);

#ifndef ILL_BTCFI
#define ILL_BTCFI 10
#endif

enum { page = 4096, skip = 77, probe = 2048 };

static sigjmp_buf jb;
static int ill_code;
static uintptr_t ill_pc;

// Returns the size of __memcmp_aarch64 from the symbol table of this
// program's own file; 0 when the file or the symbol cannot be read.  Read
// at run time, it is the size END gave whichever build of the routine was
// linked in, a fixture's too, with nothing generated at build time.
static size_t routine_size()
{
	int fd = open("/proc/self/exe", O_RDONLY);
	struct stat st;
	if (fd < 0 || fstat(fd, &st)) {
		if (fd >= 0)
			close(fd);
		return 0;
	}
	size_t len = st.st_size;
	void *m = mmap(0, len, PROT_READ, MAP_PRIVATE, fd, 0);
	close(fd);
	if (m == MAP_FAILED)
		return 0;
	const char *f = (const char *)m;
	const Elf64_Ehdr *eh = (const Elf64_Ehdr *)f;
	size_t size = 0;
	if (len < sizeof *eh || strncmp((const char *)eh->e_ident, ELFMAG, SELFMAG) ||
	    eh->e_ident[EI_CLASS] != ELFCLASS64 ||
	    eh->e_shoff + eh->e_shnum * sizeof(Elf64_Shdr) > len)
		goto out;
	for (const Elf64_Shdr *sh = (const Elf64_Shdr *)(f + eh->e_shoff), *s = sh;
	     s < sh + eh->e_shnum; s++) {
		if (s->sh_type != SHT_SYMTAB || s->sh_link >= eh->e_shnum)
			continue;
		const Elf64_Shdr *str = sh + s->sh_link;
		if (s->sh_offset + s->sh_size > len || str->sh_offset + str->sh_size > len)
			continue;
		const Elf64_Sym *sym = (const Elf64_Sym *)(f + s->sh_offset);
		for (size_t i = 0; i < s->sh_size / sizeof *sym; i++)
			if (sym[i].st_name < str->sh_size &&
			    sym[i].st_value == (uintptr_t)__memcmp_aarch64 &&
			    !strcmp(f + str->sh_offset + sym[i].st_name, "__memcmp_aarch64"))
				size = sym[i].st_size;
	}
out:
	munmap(m, len);
	return size;
}

static void on_ill(int, siginfo_t *si, void *uc)
{
	ill_code = si->si_code;
	ill_pc = ((ucontext_t *)uc)->uc_mcontext.pc;
	siglongjmp(jb, 1);
}

// Calls f(a, b, n) through a pointer, into *r; returns false when the
// call raised SIGILL.
static bool call(cmp_fn *f, const void *a, const void *b, size_t n, int *r)
{
	if (sigsetjmp(jb, 1))
		return false;
	*r = f(a, b, n);
	return true;
}

struct one {
	size_t n;
	long at; // the one difference, none when negative
	unsigned char x, y;
	int want;
};

// A call down each path: byte loop, word compares, block loop, tail.
static const one cases[] = {
	{0, -1, 0, 0, 0},      {3, 2, 0x63, 0x64, -1}, {3, 2, 0xff, 0x00, 255},
	{16, 15, 0x80, 0x7f, 1}, {200, -1, 0, 0, 0},    {200, 100, 0x00, 0xff, -1},
};

int main()
{
	size_t size = routine_size();
	if (!size || size > probe) {
		printf("bti: ERROR: cannot read the size of __memcmp_aarch64 from /proc/self/exe (got %zu)\n", size);
		return 2;
	}
	char *code = (char *)mmap(0, page, PROT_READ | PROT_WRITE,
	                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (code == MAP_FAILED) {
		puts("bti: ERROR: cannot map a page for the code");
		return 2;
	}
	memcpy(code, (const void *)__memcmp_aarch64, size);
	// A plain RET, no pad: shows whether pads are enforced at all.
	const uint32_t ret = 0xd65f03c0;
	memcpy(code + probe, &ret, sizeof ret);
	if (mprotect(code, page, PROT_READ | PROT_EXEC | PROT_BTI)) {
		puts("bti: SKIP: branch-target enforcement unavailable: mprotect with PROT_BTI was refused");
		return skip;
	}
	__builtin___clear_cache(code, code + page);

	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_sigaction = on_ill;
	sa.sa_flags = SA_SIGINFO;
	sigaction(SIGILL, &sa, 0);

	static unsigned char a[256], b[256];
	int r;
	if (call((cmp_fn *)(code + probe), a, b, 0, &r)) {
		puts("bti: SKIP: branch-target enforcement unavailable: a call to a RET without a landing pad on a PROT_BTI page did not trap");
		return skip;
	}

	for (const one &c : cases) {
		for (size_t i = 0; i < sizeof a; i++)
			a[i] = b[i] = 'a' + i % 23;
		if (c.at >= 0)
			a[c.at] = c.x, b[c.at] = c.y;
		if (!call((cmp_fn *)code, a, b, c.n, &r)) {
			printf("bti: FAIL: called at its entry on a PROT_BTI page, __memcmp_aarch64 raised SIGILL (si_code %d) at +0x%lx: its first instruction is not a landing pad\n",
			       ill_code, (unsigned long)(ill_pc - (uintptr_t)code));
			return 1;
		}
		if (r != c.want) {
			printf("bti: FAIL: called at its entry on a PROT_BTI page, __memcmp_aarch64 returned %d for n=%zu, want %d\n",
			       r, c.n, c.want);
			return 1;
		}
	}
	printf("bti: %zu bytes of __memcmp_aarch64 on a PROT_BTI page, called at its entry: %zu right results\n",
	       size, sizeof cases / sizeof cases[0]);

	if (call((cmp_fn *)(code + 4), a, b, 200, &r)) {
		puts("bti: FAIL: entered 4 bytes past its entry on a PROT_BTI page, __memcmp_aarch64 ran without a branch-target fault");
		return 1;
	}
	if (ill_pc != (uintptr_t)code + 4) {
		printf("bti: FAIL: entered 4 bytes past its entry, SIGILL came at +0x%lx, not at +0x4\n",
		       (unsigned long)(ill_pc - (uintptr_t)code));
		return 1;
	}
	printf("bti: entered 4 bytes past its entry, past the landing pad: SIGILL (si_code %d%s) at +0x4\n",
	       ill_code, ill_code == ILL_BTCFI ? ", ILL_BTCFI" : "");
	return 0;
}
