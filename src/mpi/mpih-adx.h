// Row kernels for x86-64 processors with BMI2 and ADX, shared by the
// Montgomery kernels and the plain products and divisions of limb vectors.
// They take arrays of 64-bit words; the arrays may start at any limb (x86
// loads need no alignment), and the assembly does every access, so a limb
// vector may be handed over as words.
#pragma once

#include "mpi/mpi-internal.h"

#if defined(__x86_64__)

namespace mpih_adx
{

typedef mpi_dlimb_t word;

// {r, 4 quads} = {a, 4 quads} + or - {b, 4 quads}; returns the carry or
// borrow. The compiler's code for the intrinsics moves the carry through a
// register at every word.
#define ADD_SUB_LOOP(OP)                                                                           \
    "xorl %k[c], %k[c]\n\t"                                                                        \
    "1:\n\t"                                                                                       \
    "movq (%[a]), %%r8\n\t" OP " (%[b]), %%r8\n\t"                                                 \
    "movq %%r8, (%[r])\n\t"                                                                        \
    "movq 8(%[a]), %%r8\n\t" OP " 8(%[b]), %%r8\n\t"                                               \
    "movq %%r8, 8(%[r])\n\t"                                                                       \
    "movq 16(%[a]), %%r8\n\t" OP " 16(%[b]), %%r8\n\t"                                             \
    "movq %%r8, 16(%[r])\n\t"                                                                      \
    "movq 24(%[a]), %%r8\n\t" OP " 24(%[b]), %%r8\n\t"                                             \
    "movq %%r8, 24(%[r])\n\t"                                                                      \
    "leaq 32(%[a]), %[a]\n\t"                                                                      \
    "leaq 32(%[b]), %[b]\n\t"                                                                      \
    "leaq 32(%[r]), %[r]\n\t"                                                                      \
    "leaq 1(%%rcx), %%rcx\n\t"                                                                     \
    "jrcxz 2f\n\t"                                                                                 \
    "jmp 1b\n\t"                                                                                   \
    "2:\n\t"                                                                                       \
    "setc %b[c]\n\t"

inline word add_quads(word *r, const word *a, const word *b, long quads)
{
    word c;
    long count = -quads;
    __asm__ volatile(ADD_SUB_LOOP("adcq")
                     : [r] "+r"(r), [a] "+r"(a), [b] "+r"(b), "+c"(count), [c] "=&r"(c)
                     :
                     : "r8", "cc", "memory");
    return c;
}

inline word sub_quads(word *r, const word *a, const word *b, long quads)
{
    word c;
    long count = -quads;
    __asm__ volatile(ADD_SUB_LOOP("sbbq")
                     : [r] "+r"(r), [a] "+r"(a), [b] "+r"(b), "+c"(count), [c] "=&r"(c)
                     :
                     : "r8", "cc", "memory");
    return c;
}
#undef ADD_SUB_LOOP

// {r,n} = {a,n} + or - {b,n} for any n >= 1 words; returns the carry or
// borrow. The first n mod 4 words are done before the loop of quads.
#define ADD_SUB_STEP(OFF)                                                                          \
    "movq " OFF "(%[a]), %%r8\n\t"                                                                 \
    ".if %c[sub]\n\t"                                                                              \
    "sbbq " OFF "(%[b]), %%r8\n\t"                                                                 \
    ".else\n\t"                                                                                    \
    "adcq " OFF "(%[b]), %%r8\n\t"                                                                 \
    ".endif\n\t"                                                                                   \
    "movq %%r8, " OFF "(%[r])\n\t"
template <int PRE, bool SUB>
inline word add_sub_row(word *r, const word *a, const word *b, long quads)
{
    word c;
    long count = -quads;
    // clang-format off
    __asm__ volatile("xorl %k[c], %k[c]\n\t"
            ".if %c[pre] >= 1\n\t"
            ADD_SUB_STEP("0")
            ".endif\n\t"
            ".if %c[pre] >= 2\n\t"
            ADD_SUB_STEP("8")
            ".endif\n\t"
            ".if %c[pre] >= 3\n\t"
            ADD_SUB_STEP("16")
            ".endif\n\t"
            "leaq 8*%c[pre](%[a]), %[a]\n\t"
            "leaq 8*%c[pre](%[b]), %[b]\n\t"
            "leaq 8*%c[pre](%[r]), %[r]\n\t"
            "jrcxz 2f\n\t"
            "1:\n\t"
            ADD_SUB_STEP("0") ADD_SUB_STEP("8")
            ADD_SUB_STEP("16") ADD_SUB_STEP("24")
            "leaq 32(%[a]), %[a]\n\t"
            "leaq 32(%[b]), %[b]\n\t"
            "leaq 32(%[r]), %[r]\n\t"
            "leaq 1(%%rcx), %%rcx\n\t"
            "jrcxz 2f\n\t"
            "jmp 1b\n\t"
            "2:\n\t"
            "setc %b[c]\n\t"
            : [r] "+r"(r), [a] "+r"(a), [b] "+r"(b), "+c"(count), [c] "=&r"(c)
            : [pre] "i"(PRE), [sub] "i"(SUB ? 1 : 0)
            : "r8", "cc", "memory");
    // clang-format on
    return c;
}
#undef ADD_SUB_STEP

inline word add_sub_words(word *r, const word *a, const word *b, long n, bool sub)
{
    switch ((n % 4) + (sub ? 4 : 0)) {
    case 0: return add_sub_row<0, false>(r, a, b, n / 4);
    case 1: return add_sub_row<1, false>(r, a, b, n / 4);
    case 2: return add_sub_row<2, false>(r, a, b, n / 4);
    case 3: return add_sub_row<3, false>(r, a, b, n / 4);
    case 4: return add_sub_row<0, true>(r, a, b, n / 4);
    case 5: return add_sub_row<1, true>(r, a, b, n / 4);
    case 6: return add_sub_row<2, true>(r, a, b, n / 4);
    default: return add_sub_row<3, true>(r, a, b, n / 4);
    }
}

// One step of a row: (lo, hi) = v b[j]; t[j] += lo + carry (ADCX) + the
// previous high half (ADOX). The E and O forms use alternate registers so
// that the previous high half stays live: E leaves it in r9, O in r11.
#define ROW_STEP_E(OFF)                                                                            \
    "mulxq " OFF "(%[b]), %%r8, %%r9\n\t"                                                          \
    "adcxq " OFF "(%[t]), %%r8\n\t"                                                                \
    "adoxq %%r11, %%r8\n\t"                                                                        \
    "movq %%r8, " OFF "(%[t])\n\t"
#define ROW_STEP_O(OFF)                                                                            \
    "mulxq " OFF "(%[b]), %%r10, %%r11\n\t"                                                        \
    "adcxq " OFF "(%[t]), %%r10\n\t"                                                               \
    "adoxq %%r9, %%r10\n\t"                                                                        \
    "movq %%r10, " OFF "(%[t])\n\t"

// t[0..PRE+4 quads) += v b[0..PRE+4 quads); returns the carry word (it fits:
// the sum is below 2^64 times the row's length in words). The loop advances
// with LEA and ends with JRCXZ, which leave both carry chains alone.
template <int PRE> inline word addmul_row(word *t, const word *b, word v, long quads)
{
    word carry;
    long count = -quads;
    // clang-format off
    __asm__ volatile("xorl %%r9d, %%r9d\n\t"
            "xorl %%r11d, %%r11d\n\t" // also clears CF and OF
            ".if %c[pre] == 1\n\t"
            ROW_STEP_O("0")
            ".elseif %c[pre] == 2\n\t"
            ROW_STEP_E("0") ROW_STEP_O("8")
            ".elseif %c[pre] == 3\n\t"
            ROW_STEP_O("0") ROW_STEP_E("8") ROW_STEP_O("16")
            ".endif\n\t"
            "leaq 8*%c[pre](%[b]), %[b]\n\t"
            "leaq 8*%c[pre](%[t]), %[t]\n\t"
            "jrcxz 2f\n\t"
            "1:\n\t"
            ROW_STEP_E("0") ROW_STEP_O("8") ROW_STEP_E("16") ROW_STEP_O("24")
            "leaq 32(%[b]), %[b]\n\t"
            "leaq 32(%[t]), %[t]\n\t"
            "leaq 1(%%rcx), %%rcx\n\t"
            "jrcxz 2f\n\t"
            "jmp 1b\n\t"
            "2:\n\t"
            "movl $0, %%r8d\n\t"
            "adcxq %%r8, %%r11\n\t"
            "adoxq %%r8, %%r11\n\t"
            "movq %%r11, %[c]\n\t"
            : [t] "+r"(t), [b] "+r"(b), "+c"(count), [c] "=r"(carry)
            : "d"(v), [pre] "i"(PRE)
            : "r8", "r9", "r10", "r11", "cc", "memory");
    // clang-format on
    return carry;
}

// One step of a subtracting row: p = lo + the previous high half (ADOX
// chain), t[j] = t[j] - p computed as t[j] + ~p + carry (ADCX chain, which
// starts with the carry set), so both chains run side by side.
#define SUB_STEP_E(OFF)                                                                            \
    "mulxq " OFF "(%[b]), %%r8, %%r9\n\t"                                                          \
    "adoxq %%r11, %%r8\n\t"                                                                        \
    "notq %%r8\n\t"                                                                                \
    "adcxq " OFF "(%[t]), %%r8\n\t"                                                                \
    "movq %%r8, " OFF "(%[t])\n\t"
#define SUB_STEP_O(OFF)                                                                            \
    "mulxq " OFF "(%[b]), %%r10, %%r11\n\t"                                                        \
    "adoxq %%r9, %%r10\n\t"                                                                        \
    "notq %%r10\n\t"                                                                               \
    "adcxq " OFF "(%[t]), %%r10\n\t"                                                               \
    "movq %%r10, " OFF "(%[t])\n\t"

// t[0..PRE+4 quads) -= v b[0..PRE+4 quads); returns the word still to be
// subtracted above the row (the product's top word plus the borrow; at most v).
template <int PRE> inline word submul_row(word *t, const word *b, word v, long quads)
{
    word borrow;
    long count = -quads;
    // clang-format off
    __asm__ volatile("xorl %%r9d, %%r9d\n\t"
            "xorl %%r11d, %%r11d\n\t" // clears CF and OF
            "stc\n\t"
            ".if %c[pre] == 1\n\t"
            SUB_STEP_O("0")
            ".elseif %c[pre] == 2\n\t"
            SUB_STEP_E("0") SUB_STEP_O("8")
            ".elseif %c[pre] == 3\n\t"
            SUB_STEP_O("0") SUB_STEP_E("8") SUB_STEP_O("16")
            ".endif\n\t"
            "leaq 8*%c[pre](%[b]), %[b]\n\t"
            "leaq 8*%c[pre](%[t]), %[t]\n\t"
            "jrcxz 2f\n\t"
            "1:\n\t"
            SUB_STEP_E("0") SUB_STEP_O("8") SUB_STEP_E("16") SUB_STEP_O("24")
            "leaq 32(%[b]), %[b]\n\t"
            "leaq 32(%[t]), %[t]\n\t"
            "leaq 1(%%rcx), %%rcx\n\t"
            "jrcxz 2f\n\t"
            "jmp 1b\n\t"
            "2:\n\t"
            "movl $0, %%r8d\n\t"
            "adoxq %%r8, %%r11\n\t"
            "cmc\n\t"
            "adcq %%r8, %%r11\n\t"
            "movq %%r11, %[c]\n\t"
            : [t] "+r"(t), [b] "+r"(b), "+c"(count), [c] "=r"(borrow)
            : "d"(v), [pre] "i"(PRE)
            : "r8", "r9", "r10", "r11", "cc", "memory");
    // clang-format on
    return borrow;
}

// Rows of any length n >= 1 words.
inline word addmul_words(word *t, const word *b, word v, long n)
{
    switch (n % 4) {
    case 0: return addmul_row<0>(t, b, v, n / 4);
    case 1: return addmul_row<1>(t, b, v, n / 4);
    case 2: return addmul_row<2>(t, b, v, n / 4);
    default: return addmul_row<3>(t, b, v, n / 4);
    }
}
inline word submul_words(word *t, const word *b, word v, long n)
{
    switch (n % 4) {
    case 0: return submul_row<0>(t, b, v, n / 4);
    case 1: return submul_row<1>(t, b, v, n / 4);
    case 2: return submul_row<2>(t, b, v, n / 4);
    default: return submul_row<3>(t, b, v, n / 4);
    }
}

#undef ROW_STEP_E
#undef ROW_STEP_O
#undef SUB_STEP_E
#undef SUB_STEP_O

// The rows written out for N words (N even). Assembler symbols count the
// rows (.Li) and steps (.Lj) and give each step its displacements.

// t[0..2N) = a b.
template <int N> inline void mul_full(word *t, const word *a, const word *b)
{
    // clang-format off
    __asm__ volatile(// row 0: t[0..N] = a_0 b, one carry chain
            "movq (%[a]), %%rdx\n\t"
            "xorl %%r11d, %%r11d\n\t"
            ".set .Lj, 0\n\t"
            ".rept %c[n]/2\n\t"
            "mulxq 8*.Lj(%[b]), %%r8, %%r9\n\t"
            "adcxq %%r11, %%r8\n\t"
            "movq %%r8, 8*.Lj(%[t])\n\t"
            "mulxq 8*.Lj+8(%[b]), %%r10, %%r11\n\t"
            "adcxq %%r9, %%r10\n\t"
            "movq %%r10, 8*.Lj+8(%[t])\n\t"
            ".set .Lj, .Lj+2\n\t"
            ".endr\n\t"
            "movl $0, %%r8d\n\t"
            "adcxq %%r8, %%r11\n\t"
            "movq %%r11, 8*%c[n](%[t])\n\t"
            // rows i = 1..N-1: t[i..i+N) += a_i b, carry into t[i+N]
            ".set .Li, 1\n\t"
            ".rept %c[n]-1\n\t"
            "movq 8*.Li(%[a]), %%rdx\n\t"
            "xorl %%r11d, %%r11d\n\t"
            ".set .Lj, 0\n\t"
            ".rept %c[n]/2\n\t"
            "mulxq 8*.Lj(%[b]), %%r8, %%r9\n\t"
            "adcxq 8*(.Li+.Lj)(%[t]), %%r8\n\t"
            "adoxq %%r11, %%r8\n\t"
            "movq %%r8, 8*(.Li+.Lj)(%[t])\n\t"
            "mulxq 8*.Lj+8(%[b]), %%r10, %%r11\n\t"
            "adcxq 8*(.Li+.Lj+1)(%[t]), %%r10\n\t"
            "adoxq %%r9, %%r10\n\t"
            "movq %%r10, 8*(.Li+.Lj+1)(%[t])\n\t"
            ".set .Lj, .Lj+2\n\t"
            ".endr\n\t"
            "movl $0, %%r8d\n\t"
            "adcxq %%r8, %%r11\n\t"
            "adoxq %%r8, %%r11\n\t"
            "movq %%r11, 8*(.Li+%c[n])(%[t])\n\t"
            ".set .Li, .Li+1\n\t"
            ".endr\n\t"
            :
            : [t] "r"(t), [a] "r"(a), [b] "r"(b), [n] "i"(N)
            : "rdx", "r8", "r9", "r10", "r11", "cc", "memory");
    // clang-format on
}

// t[0..2N) = a^2.
template <int N> inline void sqr_full(word *t, const word *a)
{
    // clang-format off
    __asm__ volatile(// row 0: t[1..N] = a_0 a[1..N), N-1 steps; t[0] = t[2N-1] = 0
            "movq (%[a]), %%rdx\n\t"
            "xorl %%r11d, %%r11d\n\t"
            "movq %%r11, (%[t])\n\t"
            "movq %%r11, 8*(2*%c[n]-1)(%[t])\n\t"
            ".set .Lj, 1\n\t"
            ".rept (%c[n]-1)/2\n\t"
            "mulxq 8*.Lj(%[a]), %%r8, %%r9\n\t"
            "adcxq %%r11, %%r8\n\t"
            "movq %%r8, 8*.Lj(%[t])\n\t"
            "mulxq 8*.Lj+8(%[a]), %%r10, %%r11\n\t"
            "adcxq %%r9, %%r10\n\t"
            "movq %%r10, 8*.Lj+8(%[t])\n\t"
            ".set .Lj, .Lj+2\n\t"
            ".endr\n\t"
            "mulxq 8*(%c[n]-1)(%[a]), %%r8, %%r9\n\t"
            "adcxq %%r11, %%r8\n\t"
            "movq %%r8, 8*(%c[n]-1)(%[t])\n\t"
            "movl $0, %%r8d\n\t"
            "adcxq %%r8, %%r9\n\t"
            "movq %%r9, 8*%c[n](%[t])\n\t"
            // rows i = 1..N-2: t[2i+1..i+N) += a_i a[i+1..N), carry into t[i+N]
            ".set .Li, 1\n\t"
            ".rept %c[n]-2\n\t"
            "movq 8*.Li(%[a]), %%rdx\n\t"
            "xorl %%r11d, %%r11d\n\t"
            ".set .Lj, .Li+1\n\t"
            ".rept (%c[n]-1-.Li)/2\n\t"
            "mulxq 8*.Lj(%[a]), %%r8, %%r9\n\t"
            "adcxq 8*(.Li+.Lj)(%[t]), %%r8\n\t"
            "adoxq %%r11, %%r8\n\t"
            "movq %%r8, 8*(.Li+.Lj)(%[t])\n\t"
            "mulxq 8*.Lj+8(%[a]), %%r10, %%r11\n\t"
            "adcxq 8*(.Li+.Lj+1)(%[t]), %%r10\n\t"
            "adoxq %%r9, %%r10\n\t"
            "movq %%r10, 8*(.Li+.Lj+1)(%[t])\n\t"
            ".set .Lj, .Lj+2\n\t"
            ".endr\n\t"
            ".if (%c[n]-1-.Li) & 1\n\t"
            "mulxq 8*.Lj(%[a]), %%r8, %%r9\n\t"
            "adcxq 8*(.Li+.Lj)(%[t]), %%r8\n\t"
            "adoxq %%r11, %%r8\n\t"
            "movq %%r8, 8*(.Li+.Lj)(%[t])\n\t"
            "movl $0, %%r8d\n\t"
            "adcxq %%r8, %%r9\n\t"
            "adoxq %%r8, %%r9\n\t"
            "movq %%r9, 8*(.Li+%c[n])(%[t])\n\t"
            ".else\n\t"
            "movl $0, %%r8d\n\t"
            "adcxq %%r8, %%r11\n\t"
            "adoxq %%r8, %%r11\n\t"
            "movq %%r11, 8*(.Li+%c[n])(%[t])\n\t"
            ".endif\n\t"
            ".set .Li, .Li+1\n\t"
            ".endr\n\t"
            // doubled, with the squares a_k^2 added at word 2k
            "xorl %%r11d, %%r11d\n\t"
            ".set .Lj, 0\n\t"
            ".rept %c[n]\n\t"
            "movq 8*.Lj(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %%r8, %%r9\n\t"
            "movq 16*.Lj(%[t]), %%r10\n\t"
            "adcxq %%r10, %%r10\n\t"
            "adoxq %%r8, %%r10\n\t"
            "movq %%r10, 16*.Lj(%[t])\n\t"
            "movq 16*.Lj+8(%[t]), %%r10\n\t"
            "adcxq %%r10, %%r10\n\t"
            "adoxq %%r9, %%r10\n\t"
            "movq %%r10, 16*.Lj+8(%[t])\n\t"
            ".set .Lj, .Lj+1\n\t"
            ".endr\n\t"
            :
            : [t] "r"(t), [a] "r"(a), [n] "i"(N)
            : "rdx", "r8", "r9", "r10", "r11", "cc", "memory");
    // clang-format on
}

} // namespace mpih_adx

#endif
