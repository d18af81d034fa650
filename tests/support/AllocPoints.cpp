// The allocation functions of the program, counting and failing the calling
// thread's allocation points while it is armed (AllocPoints.h). Each passes
// the call on to the next definition (the sanitizer's or the C and C++
// libraries'), all looked up with dlsym at the first call of any of them.
// Compiled without sanitizers: a sanitizer's runtime allocates before it has
// set itself up.
#include "AllocPoints.h"

#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

namespace {

// What one thread counts. Plain thread-locals of the program (no
// constructor, no allocation): usable from the first allocation of a thread.
__thread bool t_armed = false;
__thread long t_count = 0;
__thread long t_fail = 0;
__thread bool t_reached = false;
// Nonzero inside a function passed on to the next one, which may itself call
// an interposed function (operator new calls malloc outside the sanitizers):
// that call is not a point of its own.
__thread int t_nested = 0;

// Whether this allocation point fails.
bool FailsHere() {
    if (!t_armed || t_nested != 0) return false;
    ++t_count;
    if (t_count != t_fail) return false;
    t_reached = true;
    return true;
}

// ---- the next definitions

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*);
using NewFn = void* (*)(size_t);
using NewNothrowFn = void* (*)(size_t, const std::nothrow_t&);
using NewAlignedFn = void* (*)(size_t, std::align_val_t);
using NewAlignedNothrowFn = void* (*)(size_t, std::align_val_t, const std::nothrow_t&);

MallocFn s_malloc;
CallocFn s_calloc;
ReallocFn s_realloc;
FreeFn s_free;
NewFn s_new, s_newArray;
NewNothrowFn s_newNothrow, s_newArrayNothrow;
NewAlignedFn s_newAligned, s_newArrayAligned;
NewAlignedNothrowFn s_newAlignedNothrow, s_newArrayAlignedNothrow;
bool s_resolved = false;
bool s_resolving = false;

// dlsym allocates while the next functions are looked up: those blocks come
// from here and are never given back (nor are the ones it frees meanwhile).
alignas(16) char s_arena[16384];
size_t s_arenaUsed = 0;

void* ArenaAllocate(size_t size) {
    size = (size + 15) & ~size_t(15);
    if (size > sizeof s_arena - s_arenaUsed) return nullptr;
    void* block = s_arena + s_arenaUsed;
    s_arenaUsed += size;
    return block;
}

bool InArena(const void* p) {
    return p >= static_cast<const void*>(s_arena) &&
           p < static_cast<const void*>(s_arena + sizeof s_arena);
}

template <class F>
void Find(F& slot, void* handle, const char* name) {
    slot = reinterpret_cast<F>(dlsym(handle, name));
}

// Looks up every next definition but mmap's, once.
void Resolve() {
    if (s_resolved || s_resolving) return;
    s_resolving = true;
    Find(s_malloc, RTLD_NEXT, "malloc");
    Find(s_calloc, RTLD_NEXT, "calloc");
    Find(s_realloc, RTLD_NEXT, "realloc");
    Find(s_free, RTLD_NEXT, "free");
    Find(s_new, RTLD_NEXT, "_Znwm");
    Find(s_newArray, RTLD_NEXT, "_Znam");
    Find(s_newNothrow, RTLD_NEXT, "_ZnwmRKSt9nothrow_t");
    Find(s_newArrayNothrow, RTLD_NEXT, "_ZnamRKSt9nothrow_t");
    Find(s_newAligned, RTLD_NEXT, "_ZnwmSt11align_val_t");
    Find(s_newArrayAligned, RTLD_NEXT, "_ZnamSt11align_val_t");
    Find(s_newAlignedNothrow, RTLD_NEXT, "_ZnwmSt11align_val_tRKSt9nothrow_t");
    Find(s_newArrayAlignedNothrow, RTLD_NEXT, "_ZnamSt11align_val_tRKSt9nothrow_t");
    s_resolving = false;
    s_resolved = true;
}

// The next definition in `slot`.
template <class F>
F Next(F& slot) {
    Resolve();
    return slot;
}

// Calls the next definition with nested points uncounted.
template <class F, class... A>
auto PassOn(F function, A... args) {
    ++t_nested;
    auto result = function(args...);
    --t_nested;
    return result;
}

// operator new of one form: std::bad_alloc at a failing point.
template <class F, class... A>
void* NewOrThrow(F& slot, A... args) {
    if (FailsHere()) throw std::bad_alloc();
    return PassOn(Next(slot), args...);
}

// A nothrow operator new: null at a failing point.
template <class F, class... A>
void* NewOrNull(F& slot, A... args) {
    if (FailsHere()) return nullptr;
    return PassOn(Next(slot), args...);
}

}  // namespace

namespace AllocPoints {

void Arm(long fail) {
    t_count = 0;
    t_fail = fail;
    t_reached = false;
    t_armed = true;
}

long Disarm() {
    t_armed = false;
    return t_count;
}

bool Reached() { return t_reached; }

}  // namespace AllocPoints

extern "C" {

void* malloc(size_t size) {
    if (s_resolving) return ArenaAllocate(size);
    if (FailsHere()) {
        errno = ENOMEM;
        return nullptr;
    }
    return PassOn(Next(s_malloc), size);
}

void* calloc(size_t count, size_t size) {
    if (s_resolving) {
        if (size != 0 && count > size_t(-1) / size) return nullptr;
        return ArenaAllocate(count * size);  // static storage, still zero
    }
    if (FailsHere()) {
        errno = ENOMEM;
        return nullptr;
    }
    return PassOn(Next(s_calloc), count, size);
}

// A point when it allocates or grows a block; freeing and shrinking always
// succeed (Lua's allocator relies on that).
void* realloc(void* block, size_t size) {
    if (s_resolving || InArena(block)) {
        void* moved = s_resolving ? ArenaAllocate(size) : malloc(size);
        if (moved && block) {
            const size_t held = size_t(s_arena + sizeof s_arena - static_cast<char*>(block));
            memcpy(moved, block, size < held ? size : held);
        }
        return moved;
    }
    const bool grows = size != 0 && (!block || size > malloc_usable_size(block));
    if (grows && FailsHere()) {
        errno = ENOMEM;
        return nullptr;
    }
    return PassOn(Next(s_realloc), block, size);
}

void free(void* block) {
    if (InArena(block) || s_resolving) return;
    Next(s_free)(block);
}

// Anonymous mappings are points; mappings of files are not.
void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    if ((flags & MAP_ANONYMOUS) && FailsHere()) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    // The system call itself, as the C library makes it: a sanitizer that finds
    // mmap defined here does not intercept it, and its own has nothing to call.
    const long mapped = syscall(SYS_mmap, address, length, protection, flags, fd, offset);
    return mapped == -1 ? MAP_FAILED : reinterpret_cast<void*>(mapped);
}

}  // extern "C"

void* operator new(size_t size) { return NewOrThrow(s_new, size); }
void* operator new[](size_t size) { return NewOrThrow(s_newArray, size); }
void* operator new(size_t size, const std::nothrow_t& tag) noexcept {
    return NewOrNull(s_newNothrow, size, tag);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
    return NewOrNull(s_newArrayNothrow, size, tag);
}
void* operator new(size_t size, std::align_val_t alignment) {
    return NewOrThrow(s_newAligned, size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment) {
    return NewOrThrow(s_newArrayAligned, size, alignment);
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
    return NewOrNull(s_newAlignedNothrow, size, alignment, tag);
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
    return NewOrNull(s_newArrayAlignedNothrow, size, alignment, tag);
}
