// The decoder's record arena: blocks that grow from a size hint and are
// only given back together.
#include <cstdlib>

#include "dcm/dcmprivate.h"

struct PRV_ArenaBlock {
    PRV_ArenaBlock* next;
};

namespace {

constexpr size_t ALIGN = 8;
constexpr size_t FIRST_BLOCK = 4096;
constexpr size_t LARGEST_BLOCK = 1u << 20;
static_assert(sizeof(PRV_ArenaBlock) % ALIGN == 0, "records after the header stay aligned");

size_t rounded(size_t size) {
    return (size + ALIGN - 1) & ~(ALIGN - 1);
}

} // namespace

void* PRV_ArenaTake(PRV_Arena* arena, size_t size) {
    size = rounded(size);
    if (size > arena->left) {
        size_t bytes = arena->nextBlock != 0 ? arena->nextBlock : FIRST_BLOCK;
        if (bytes < size) bytes = size;
        auto* block = static_cast<PRV_ArenaBlock*>(PRV_Malloc(sizeof(PRV_ArenaBlock) + bytes));
        if (block == nullptr) return nullptr;
        block->next = arena->blocks;
        arena->blocks = block;
        arena->unused = reinterpret_cast<unsigned char*>(block + 1);
        arena->left = bytes;
        // Each block doubles the last, so a large object needs few of them.
        arena->nextBlock = bytes < LARGEST_BLOCK / 2 ? 2 * bytes : LARGEST_BLOCK;
    }
    void* taken = arena->unused;
    arena->unused += size;
    arena->left -= size;
    return taken;
}

void PRV_ArenaRelease(PRV_Arena* arena) {
    while (PRV_ArenaBlock* block = arena->blocks) {
        arena->blocks = block->next;
        std::free(block);
    }
    arena->unused = nullptr;
    arena->left = 0;
}
