// A short list of values kept in increasing order, for the in-memory
// indexes of the trust code: nearly every list they keep holds one value,
// which is stored without an allocation of its own.
#pragma once

#include <algorithm>
#include <vector>

template <class T> class sorted_list
{
  public:
    bool empty() const { return !has_first; }
    // Adds v unless an equal value is there.
    void insert(const T &v)
    {
        if (!has_first) {
            first = v;
            has_first = true;
        } else if (v < first) {
            rest.insert(rest.begin(), first);
            first = v;
        } else if (first < v) {
            auto it = std::lower_bound(rest.begin(), rest.end(), v);
            if (it == rest.end() || v < *it) rest.insert(it, v);
        }
    }
    void erase(const T &v)
    {
        if (!has_first) return;
        if (!(v < first) && !(first < v)) {
            has_first = !rest.empty();
            if (has_first) {
                first = rest.front();
                rest.erase(rest.begin());
            }
            return;
        }
        auto it = std::lower_bound(rest.begin(), rest.end(), v);
        if (it != rest.end() && !(v < *it)) rest.erase(it);
    }
    // Calls f on the values in increasing order until it returns true;
    // true when it did.
    template <class F> bool until(F f) const
    {
        if (!has_first) return false;
        if (f(first)) return true;
        for (const T &v : rest)
            if (f(v)) return true;
        return false;
    }
    // Appends the values, in increasing order, to out.
    void append_to(std::vector<T> &out) const
    {
        if (!has_first) return;
        out.push_back(first);
        out.insert(out.end(), rest.begin(), rest.end());
    }

  private:
    bool has_first = false;
    T first{};
    std::vector<T> rest; // all greater than first
};
