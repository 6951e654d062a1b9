// SPDX-License-Identifier: MIT
// What every codec uses: the budgeted allocator of the libraries, failure places, padding, copying.
#include "Codec.h"

#include "source/Memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace varnoki::decompress::codec {

// Hands the decompression libraries memory charged to a budget, and gives the codecs helpers for
// error places, trailing padding and plain copies. BudgetAlloc stores the whole charged size in
// front of the address it returns, and BudgetFree steps back to that head to refund the same
// amount.
std::string At(std::string what, const char* part, std::size_t offset) {
    return offset == 0 ? what : what + " (" + part + " at byte " + std::to_string(offset) + ")";
}

namespace {

// Each block keeps its size in front of it, since the libraries free by
// address alone.
constexpr std::size_t kAllocHead = alignof(std::max_align_t);

} // namespace

void* BudgetAlloc(std::size_t bytes) noexcept {
    if (bytes > SIZE_MAX - kAllocHead) {
        return nullptr;
    }
    const std::size_t whole = bytes + kAllocHead;
    // A throw must not leave this noexcept function, so a refused draw becomes null.
    try {
        memory::Draw(whole);
    } catch (...) {
        return nullptr;
    }
    void* block = std::malloc(whole);
    if (block == nullptr) {
        // The draw has already been charged, so a failed malloc has to refund it.
        memory::Give(whole);
        return nullptr;
    }
    *static_cast<std::size_t*>(block) = whole;
    return static_cast<char*>(block) + kAllocHead;
}

void BudgetFree(void* p) noexcept {
    if (p != nullptr) {
        char* block = static_cast<char*>(p) - kAllocHead;
        // The size is read before free, while the head still exists.
        memory::Give(*reinterpret_cast<std::size_t*>(block));
        std::free(block);
    }
}

void* BudgetAllocN(std::size_t n, std::size_t size) noexcept {
    // Testing size first avoids dividing by zero; the quotient catches a product that would wrap.
    return size != 0 && n > SIZE_MAX / size ? nullptr : BudgetAlloc(n * size);
}

std::size_t PaddingOrThrow(std::string_view rest, std::size_t at) {
    // With at 10 and two zeros before other data, the error names byte 12.
    const std::size_t data = rest.find_first_not_of('\0');
    if (data == std::string_view::npos) {
        return rest.size();
    }
    throw DecodeError("data after the compressed stream at byte " + std::to_string(at + data));
}

Decoded Copy(std::string_view in, Sink& sink) {
    for (std::size_t pos = 0; pos < in.size();) {
        std::size_t got = 0;
        char* room = sink.Room(std::min(kChunk, in.size() - pos), got);
        // Room may offer more than was asked, so the input left caps the copy.
        const std::size_t n = std::min(got, in.size() - pos);
        std::memcpy(room, in.data() + pos, n);
        sink.Commit(n);
        pos += n;
    }
    return {};
}

} // namespace varnoki::decompress::codec
