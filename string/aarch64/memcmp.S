/*
 * int __memcmp_aarch64(const void *src1, const void *src2, size_t n)
 *
 * memcmp for AArch64 that loads no byte outside [src1, src1 + n) and
 * [src2, src2 + n), for any n, alignment and contents, on every exit.
 * Returns 0 for equal ranges; +1 or -1 when a word compare finds the
 * first difference (n >= 8, n = 4, or bytes 0-3 of n = 5..7); the byte
 * difference, -255..255, when the byte loop finds it (n = 1..3, or
 * bytes 4..n-1 of n = 5..7).  A leaf: no stack, no stores, no
 * callee-saved register.
 *
 * Loads, as byte offsets from each start; the same offsets and widths
 * in both ranges, first range first.  k = src1 & 15.
 *
 *   n = 1..3      |b|b|b|
 *   n = 4..7      |w 4  |b|b|b|
 *   n = 8..16     |  0:8  |
 *                      |(n-8):8|
 *   n = 17..32    |  0:8  |  8:8  |
 *                          |    (n-16):16    |
 *   n = 33..128   |  0:8  |  8:8  |  16:16  |  32:16  | ... |
 *                                              |    (n-16):16    |
 *   n > 128       |  0:8  |  8:8  |
 *                           |(16-k):16|(32-k):16| ... aligned in src1
 *                                              |    (n-16):16    |
 *
 * The block loop stops once no more than 16 bytes lie beyond its last
 * block; the tail then ends at the last byte, overlapping what was
 * already compared.
 */

#include "asmdefs.h"

src1	.req	x0
src2	.req	x1
limit	.req	x2
result	.req	w0

data1	.req	x3
data1w	.req	w3
data1h	.req	x4
data2	.req	x5
data2w	.req	w5
data2h	.req	x6
tmp	.req	x7

ENTRY (__memcmp_aarch64)
	subs	limit, limit, 8
	b.lo	L(short)		/* n < 8 */

	ldr	data1, [src1]
	ldr	data2, [src2]
	cmp	data1, data2
	b.ne	L(return)		/* n >= 8: bytes 0-7 differ */

	cmp	limit, 8
	b.ls	L(last8)		/* n = 8..16 */

	ldr	data1, [src1, 8]
	ldr	data2, [src2, 8]
	cmp	data1, data2
	b.ne	L(return)		/* n > 16: bytes 8-15 differ */

	/* From here limit is the tail's offset from the cursors.  */
	subs	limit, limit, 24
	add	src1, src1, 16
	add	src2, src2, 16
	b.ls	L(last16)		/* n = 17..32 */

	and	tmp, src1, 15
	cmp	limit, 96
	b.hi	L(realign)		/* n > 128 */

	/* n > 32.  At least 17 bytes remain, so one block always loads.  */
L(loop16):
	ldp	data1, data1h, [src1], 16
	ldp	data2, data2h, [src2], 16
	subs	limit, limit, 16
	ccmp	data1, data2, 0, hi
	ccmp	data1h, data2h, 0, eq
	b.eq	L(loop16)

	cmp	data1, data2
	csel	data1, data1, data1h, ne
	csel	data2, data2, data2h, ne
	cmp	data1, data2
	b.ne	L(return)		/* n > 32: a block differs */

	/* n > 16: the last 16 bytes; limit is -15..0.  */
L(last16):
	add	src1, src1, limit
	add	src2, src2, limit
	ldp	data1, data1h, [src1]
	ldp	data2, data2h, [src2]
	cmp	data1, data2
	csel	data1, data1, data1h, ne
	csel	data2, data2, data2h, ne
	b	L(return)

	/* n = 8..16: the last 8 bytes, equal or not; limit is n - 8.  */
L(last8):
	ldr	data1, [src1, limit]
	ldr	data2, [src2, limit]

	/* Orders two words by their lowest differing byte.  */
L(return):
	rev	data1, data1
	rev	data2, data2
	cmp	data1, data2
	cset	result, ne
	cneg	result, result, lo
	ret

	.p2align 4
L(short):				/* n = 0..7; limit is n - 8 */
	add	limit, limit, 8
	cmp	limit, 4
	b.lo	L(bytes)		/* n = 0..3 */
	ldr	data1w, [src1], 4
	ldr	data2w, [src2], 4
	cmp	data1w, data2w
	b.ne	L(return)		/* n = 4..7: bytes 0-3 differ */
	sub	limit, limit, 4
L(bytes):
	cbz	limit, L(zero)		/* n = 0, or n = 4 with bytes equal */

L(byte_loop):				/* n = 1..3, or bytes 4.. of n = 5..7 */
	ldrb	data1w, [src1], 1
	ldrb	data2w, [src2], 1
	subs	limit, limit, 1
	ccmp	data1w, data2w, 0, ne
	b.eq	L(byte_loop)
	sub	result, data1w, data2w
	ret

L(zero):
	mov	result, 0
	ret

	/* n > 128: step back to src1's next 16-byte boundary; the k bytes
	   stepped over are compared a second time.  */
L(realign):
	sub	src1, src1, tmp
	sub	src2, src2, tmp
	add	limit, limit, tmp
	b	L(loop16)

END (__memcmp_aarch64)
