// What the algorithm registries share: they fill in two steps (the built-in
// algorithms on first use, then once the algorithms of the extension
// modules), and the cipher and public-key registries keep a fixed table of
// entries that the first entry without a name ends.
//
// Entry is a record with `name` (none for a free entry) and `algo`.
#pragma once

#include "util/settings.h"

// Where a registry stands in its filling.
struct algo_table_steps {
    int set_up;       // the built-ins are registered
    int modules_done; // the extension modules have been enumerated
};

// Takes the next step: registers the built-ins (and returns 1), or
// enumerates the modules once (and returns what that returns: whether
// anything was added); 0 when both are done.
inline int algo_table_next_step(algo_table_steps *steps, void (*set_up)(), int (*load_modules)())
{
    if (!steps->set_up) {
        steps->set_up = 1;
        set_up();
        return 1;
    }
    if (steps->modules_done) return 0;
    steps->modules_done = 1;
    return load_modules();
}

// The first entry of the table that `match` accepts. While there is none,
// `fill` takes the next step and the table is searched again for as long
// as the step says the table may have grown.
template <class Entry, int N, class Match>
Entry *algo_table_find(Entry (&table)[N], int (*fill)(), Match match)
{
    do {
        for (Entry *e = table; e < table + N && e->name; e++)
            if (match(*e)) return e;
    } while (fill());
    return nullptr;
}

// The informational lines of module loading, in the registry's own words.
struct algo_table_texts {
    void (*already_loaded)(int algo);
    void (*loaded)(int algo, const char *name);
    void (*table_full)();
};

// Adds the algorithms that `enumerate` offers (as enum_cipher_modules does)
// to the free entries of the table. A number already present is skipped;
// `make` builds an entry from the number and the information function, or
// refuses it; the table is full when only the entry that ends it is left.
// Returns whether anything was added.
template <class Entry, int N>
int algo_table_load_modules(Entry (&table)[N], int (*enumerate)(void **, int *, void **),
                            bool (*make)(Entry *, int algo, void *info),
                            const algo_table_texts &texts)
{
    int i = 0;
    while (i < N && table[i].name)
        i++;
    if (i >= N - 1) {
        texts.table_full();
        return 0;
    }

    int any = 0;
    void *context = nullptr;
    int algo;
    void *info;
    while (enumerate(&context, &algo, &info)) {
        bool present = false;
        for (int j = 0; j < i; j++)
            if (table[j].algo == algo) present = true;
        if (present) {
            texts.already_loaded(algo);
            continue;
        }
        Entry e{};
        if (!make(&e, algo, info)) continue;
        if (algo_verbose > 1) texts.loaded(algo, e.name);
        table[i++] = e;
        any = 1;
        if (i >= N - 1) {
            texts.table_full();
            break;
        }
    }
    enumerate(&context, nullptr, nullptr);
    return any;
}
