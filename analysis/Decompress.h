// SPDX-License-Identifier: MIT
// Compressed logs: told apart by their first bytes, not by their names, and
// decoded whole into memory, so that every later step sees the same bytes a
// plain log would give.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace varnoki::decompress {

enum class Format { None, Gzip, Bzip2, Xz, Zstd };

// The format whose magic number `head` (the first bytes of a file, as many
// as there are, up to 8) starts with; None for anything else.
Format Detect(std::string_view head) noexcept;

// Where decoded bytes go. Room gives space for at least `atLeast` more bytes
// (more where it can) and says how much in `got`; Commit says how many of
// them were written. Room throws std::bad_alloc when memory runs out.
class Sink {
public:
    virtual ~Sink() = default;
    virtual char* Room(std::size_t atLeast, std::size_t& got) = 0;
    virtual void Commit(std::size_t written) = 0;
    // A hint before decoding starts: the whole output is likely about this
    // large (0: unknown).
    virtual void Expect(std::size_t /*bytes*/) {}
};

// A stream that does not decode: corrupt, truncated, or of a format this
// build cannot read. what() says why, in English.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decodes all of `compressed` (every gzip member, every zstd frame, every
// concatenated bzip2 or xz stream, one after another) into `sink`. `threads`
// is how many threads it may use where the format allows parallel decoding.
// Throws DecodeError or std::bad_alloc; what the sink holds then is to be
// thrown away.
void Decode(Format format, std::string_view compressed, Sink& sink, unsigned threads);

} // namespace varnoki::decompress
