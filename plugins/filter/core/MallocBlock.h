// The one owner of a block from malloc, calloc or realloc (a library's
// block that is released with free included): freed on every path out of
// its owner's scope, a throw included.
#ifndef FC_PLUGINS_FILTER_MALLOC_BLOCK_H
#define FC_PLUGINS_FILTER_MALLOC_BLOCK_H

#include <cstdlib>
#include <memory>

namespace Filter {

// Releases a block with free.
struct FreeBlock {
    void operator()(void* block) const { std::free(block); }
};

// A block that free releases, owned (T[] for an array of T).
template <typename T>
using MallocBlock = std::unique_ptr<T, FreeBlock>;

}  // namespace Filter

#endif
