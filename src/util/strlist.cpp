/*
 * Builds, searches and frees singly linked string lists; the caller owns the head pointer, and the
 * insert functions take its address because they may have to change it.
 */
#include "util/memory.h"
#include "util/util.h"

#include <cstring>

namespace {

strlist new_node(const char *s)
{
    size_t n = std::strlen(s);
    // d[1] already has room for the terminator, so "abc" needs only 3 extra bytes.
    strlist sl = static_cast<strlist>(m_alloc(sizeof(strlist_node) + n));
    std::memcpy(sl->d, s, n + 1);
    sl->next = nullptr;
    return sl;
}

} // namespace

strlist add_to_strlist(strlist *list, const char *s)
{
    strlist sl = new_node(s);
    sl->next = *list;
    *list = sl;
    return sl;
}

strlist append_to_strlist(strlist *list, const char *s)
{
    strlist sl = new_node(s);
    if (!*list) {
        *list = sl;
    } else {
        strlist_last(*list)->next = sl;
    }
    return sl;
}

void free_strlist(strlist list)
{
    while (list) {
        // Read before the node is freed.
        strlist next = list->next;
        m_free(list);
        list = next;
    }
}

strlist strlist_prev(strlist list, strlist node)
{
    strlist prev = nullptr;
    for (; list && list != node; list = list->next) prev = list;
    // Null means either that node is first or that it is not in the list.
    return list ? prev : nullptr;
}

strlist strlist_last(strlist list)
{
    if (list)
        while (list->next) list = list->next;
    return list;
}
