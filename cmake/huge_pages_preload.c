// Preloaded into the compiler, assembler and linker of the build (never into
// the programs built): asks for transparent huge pages on their large
// anonymous mappings, where the compiler's collected heap lives. Where the
// kernel gives huge pages only on request, a compile faults its 300 to 600 MB
// in 4 KB pages, and on a virtual machine each fault costs several
// microseconds: a fifth of a compile's CPU time. The advice changes nothing
// else; a kernel without huge pages ignores it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/types.h>

typedef void *(*mmap_fn)(void *, size_t, int, int, int, off_t);

// Smaller mappings are left alone: a huge page there would only be zeroed.
enum { kAdviseFrom = 1 << 20 };

static void *advise(void *p, size_t n, int flags) {
  if (p != MAP_FAILED && (flags & MAP_ANONYMOUS) && n >= (size_t)kAdviseFrom) {
    madvise(p, n, MADV_HUGEPAGE);
  }
  return p;
}

static mmap_fn next_symbol(mmap_fn *slot, const char *name) {
  mmap_fn fn = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (!fn) {
    fn = (mmap_fn)dlsym(RTLD_NEXT, name);
    __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
  }
  return fn;
}

void *mmap(void *addr, size_t n, int prot, int flags, int fd, off_t off) {
  static mmap_fn next;
  return advise(next_symbol(&next, "mmap")(addr, n, prot, flags, fd, off), n, flags);
}

// The same symbol under its large-file name (off_t is 64 bits here).
#ifdef __LP64__
void *mmap64(void *addr, size_t n, int prot, int flags, int fd, off_t off) {
  static mmap_fn next;
  return advise(next_symbol(&next, "mmap64")(addr, n, prot, flags, fd, off), n, flags);
}
#endif
