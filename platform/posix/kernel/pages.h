// Large pixel blocks: their own mappings on small pages, and a few freed
// blocks kept for the next picture, since fresh pages cost more on these
// machines than the pixel work done in them.
#pragma once

#include <cstddef>

namespace pages {

// Blocks from this size up are mapped; smaller ones come from the C heap.
inline constexpr size_t kMapFrom = size_t(1) << 20;

// A block of at least `bytes`, zero-filled when `zeroed`; null when out of
// memory. Free it with Free and the same size.
void* Allocate(size_t bytes, bool zeroed);
void Free(void* block, size_t bytes);
// Cuts a block of `from` bytes down to `to` (<= from), keeping its first
// `to` bytes; may move it. Null only when a move finds no memory, and then
// the block is still whole.
void* Shrink(void* block, size_t from, size_t to);
// The length of the mapping behind a block of `bytes` from kMapFrom up.
size_t MappedLength(size_t bytes);
// What a block of `bytes` holds in memory: the whole mapping from kMapFrom up.
inline size_t HeldLength(size_t bytes) { return bytes < kMapFrom ? bytes : MappedLength(bytes); }
// Sets `length` bytes at `at` to `value`, as memset does. Inside a block in
// use, whole pages that hold no memory yet become views of one shared page
// of the value (copied on write) instead of taking memory of their own.
void Fill(void* at, int value, size_t length);
// The caller is about to write every byte of [at, at + length) inside a
// block in use: its pages are backed now, in one call, rather than one
// fault at a time. Changes no byte.
void Prepare(void* at, size_t length);
// Returns the kept blocks, and the file fills share, to the system.
void Trim();
// Bytes held in kept blocks.
size_t KeptBytes();

}  // namespace pages
