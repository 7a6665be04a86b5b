// Over-read check: the two buffers of one memcmp call sit in tagged
// granules, everything around them in granules of another tag, and
// synchronous tag checking turns any stray load into SIGSEGV.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>

extern "C" int __memcmp_aarch64(const void *, const void *, size_t);

// Rounds p up to a multiple of 16; returns p unchanged when it is one.
void *alignup_mte(void *p)
{
	return (void *)(((uintptr_t)p + 15) & ~(uintptr_t)15);
}

// Rounds p down to a multiple of 16; returns p unchanged when it is one.
void *aligndown_mte(void *p)
{
	return (void *)((uintptr_t)p & ~(uintptr_t)15);
}

// Sets each granule covering [p, p + len) to p's logical tag; tags none
// when the rounded end is not above the rounded start.
void tag_buffer_helper(void *p, int len)
{
	char *ptr = (char *)p;
	char *end = (char *)alignup_mte((void *)((uintptr_t)ptr + (intptr_t)len));
	ptr = (char *)aligndown_mte(ptr);
	// Written out, not as built-ins: the memory clobber keeps the data
	// stores made through the old tag ahead of the retagging.
	while ((uintptr_t)ptr < (uintptr_t)end) {
		__asm__ volatile("stg %0, [%0]" : : "r"(ptr) : "memory");
		ptr += 16;
	}
}

// Returns p with the next tag the include mask allows, its covering
// granules set to that tag; tag 0 when the mask allows none.
void *tag_buffer(void *p, int len)
{
	// ADDG reads the exclusion set the tag-control request put in place,
	// so it must not be hoisted above that request.
	__asm__ volatile("addg %0, %0, #0, #1" : "+r"(p) : : "memory");
	tag_buffer_helper(p, len);
	return p;
}

int main()
{
	int r = prctl(PR_SET_TAGGED_ADDR_CTRL, 0x7fff3, 0, 0, 0);
	if (r < 0)
		return -1;

	char *src1 = (char *)mmap(0, 4096, 35, 34, -1, 0);
	char *src2 = (char *)mmap(0, 4096, 35, 34, -1, 0);
	if (src1 == MAP_FAILED || src2 == MAP_FAILED)
		return -1;

	char *s1 = src1;
	char *s2 = src2 + 15;
	for (int i = 0; i < 250; i++)
		src1[i] = src2[i] = '?';
	for (int i = 0; i < 200; i++)
		s1[i] = s2[i] = 'a' + i % 23;

	s1 = (char *)tag_buffer(s1, 200);
	s2 = (char *)tag_buffer(s2, 200);
	__memcmp_aarch64(s1, s2, 200);
	return 0;
}
