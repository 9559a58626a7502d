// Anonymous mappings the kernel may back with 2 MB pages once they are worth it.
#pragma once
#include <stddef.h>

// The size of the pages these regions are aligned to.
constexpr size_t LINUX_MEM_HUGE_BYTES = (size_t)2 << 20;

// size bytes rounded up to LINUX_MEM_HUGE_BYTES, zeroed and aligned to it, in small pages that
// cost nothing until touched; NULL when the map failed.
void *linux_mem_region_map(size_t size);
// Gives back a region of linux_mem_region_map.
void linux_mem_region_unmap(void *p, size_t size);
// From now on huge pages back [p, p + size) (a region of linux_mem_region_map), and what is
// mapped there already is folded into them at once; 1 when the kernel took the advice.
int linux_mem_region_huge(void *p, size_t size);
