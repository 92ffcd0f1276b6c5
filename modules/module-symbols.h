// The table of what a module offers and its walk by the program's
// enumerator: each entry is a symbol of one extension class.
#pragma once

#include <cstddef>

struct module_symbol {
    int cls;
    const void *sym;
};

// The next symbol of class `what` (any class for 0) from `*sequence` on;
// *sequence then stands after it. Null, with *sequence at the end, when
// there is none.
template <size_t N>
void *enumerate_symbols(const module_symbol (&symbols)[N], int what, int *sequence,
                        int *class_out, int *version_out)
{
    constexpr int count = static_cast<int>(N);
    for (int i = *sequence; i >= 0 && i < count; i++) {
        if (what && symbols[i].cls != what) continue;
        *sequence = i + 1;
        *class_out = symbols[i].cls;
        *version_out = 1;
        return const_cast<void *>(symbols[i].sym);
    }
    *sequence = count;
    return nullptr;
}
