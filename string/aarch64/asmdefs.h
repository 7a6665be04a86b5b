/* Entry and end of an assembly function. */
#ifndef ASMDEFS_H
#define ASMDEFS_H

/* Each object is fit for a binary with branch-target enforcement: the
   note says so to the linker, which keeps the mark only when every
   object has it. */
#define FEATURE_1_AND 0xc0000000
#define FEATURE_1_BTI 1

	.section .note.gnu.property, "a"
	.p2align 3
	.word 4
	.word 16
	.word 5
	.asciz "GNU"
	.word FEATURE_1_AND
	.word 4
	.word FEATURE_1_BTI
	.word 0

	.section .note.GNU-stack, "", %progbits
	.text

/* The landing pad comes with the label, so no entry can lack it. */
#define ENTRY_ALIGN(name, alignment)	\
	.global name;			\
	.type name, %function;		\
	.p2align alignment;		\
name:					\
	.cfi_startproc;			\
	hint 34;	/* bti c */

#define ENTRY(name) ENTRY_ALIGN(name, 6)

#define END(name)			\
	.cfi_endproc;			\
	.size name, .-name;

#define L(l) .L ## l

#endif
