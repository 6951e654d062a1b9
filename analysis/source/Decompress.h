// SPDX-License-Identifier: MIT
// Compressed logs: told apart by their first bytes, not by their names, and
// decoded whole into memory, so that every later step sees the same bytes a
// plain log would give.
//
// Decoders, chosen by measurement (bench/decode_bench.cpp on a 1 GiB log):
// gzip by ISA-L's igzip (as fast as libdeflate, 2.4 times zlib, and it
// streams, so no output size has to be guessed), bzip2 by libbz2 (the only
// library), xz by liblzma (its threaded decoder when more than one thread is
// allowed), zstd by libzstd.
//
// Each format is one row of the table in Decompress.cpp (magic test, name,
// decoder) and one file in codec/.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace varnoki::decompress {

enum class Format { None, Gzip, Bzip2, Xz, Zstd };

// The format whose magic number `head` (the first bytes of a file, as many
// as there are, up to 8) starts with; None for anything else. The whole magic
// is required, so a plain log whose first byte happens to be a magic byte
// stays plain:
//   gzip   1f 8b 08 (deflate, the only method gzip writes) and, when there is
//          a fourth byte, no reserved flag bit set;
//   bzip2  "BZh" '1'..'9' and the first four bytes of a block or end-of-stream
//          magic (8 bytes; the smallest bzip2 file has 14);
//   xz     fd 37 7a 58 5a 00 and a zero first stream-flags byte;
//   zstd   28 b5 2f fd, or a skippable frame's 5? 2a 4d 18 (pzstd starts its
//          files with one).
// Unix compress (1f 9d), lzma-alone and zip are not recognised: read as plain.
Format Detect(std::string_view head) noexcept;

// "gzip", "bzip2", "xz", "zstd"; "plain" for None. For messages.
const char* FormatName(Format format) noexcept;

// Where decoded bytes go. Room gives space for at least `atLeast` more bytes
// (more where it can) and says how much in `got`; Commit says how many of
// them were written. Room throws std::bad_alloc when memory runs out.
//
// Decode calls these from the thread that called Decode only, always in the
// order Room, Commit, Room, Commit, ...; the room of one call is not used
// after its Commit, so the sink may move its buffer between calls. Decoders
// that keep a window of earlier output keep their own copy of it.
class Sink {
public:
    virtual ~Sink() = default;
    virtual char* Room(std::size_t atLeast, std::size_t& got) = 0;
    virtual void Commit(std::size_t written) = 0;
    // A hint before decoding starts: the whole output is likely about this
    // large (0: unknown). It comes from sizes the input states (the gzip
    // trailer, zstd frame headers, the xz index), so it may lie; every byte
    // is still asked for through Room.
    virtual void Expect(std::size_t /*bytes*/) {}
    // How far into the compressed input decoding has come: every byte before
    // in[consumed] has been read. Called after a Commit where the decoder
    // knows it (the streaming loops, a batch of BGZF blocks); may throw to
    // stop decoding, as Room may.
    virtual void Read(std::size_t /*consumed*/) {}
};

// A stream that does not decode: corrupt, truncated, or of a format this
// build cannot read. what() says why, in English, starting with the kind of
// failure ("truncated gzip stream", "corrupt zstd frame: <libzstd's reason>",
// ...), followed by where the failing gzip member, bzip2 stream or zstd
// frame starts when it is not the first ("(frame at byte 315351)").
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What Decode saw besides the decoded bytes.
struct Decoded {
    // Zero bytes after the last gzip member or bzip2 stream, skipped as
    // padding (preallocated or rotated files end in them). Any other bytes
    // there fail the decode ("data after the compressed stream at byte N"),
    // as anything after the last xz stream (but its stream padding) or zstd
    // frame does.
    std::size_t padding = 0;
};

// Decodes all of `compressed` (every gzip member, every zstd frame, every
// concatenated bzip2 or xz stream, one after another) into `sink`. `threads`
// is how many threads it may use where the format allows parallel decoding:
// zstd files of several frames (zstd frames are independent), BGZF (bgzip)
// blocks, whose headers give their sizes, and xz files of several blocks
// (xz -T). Plain gzip members (their ends are known only once decoded) and
// bzip2 decode on the calling thread.
// Throws DecodeError or std::bad_alloc (from the sink, or from a library that
// cannot get its working memory); library state is freed either way, and what
// the sink holds then is to be thrown away. Format::None copies the bytes.
Decoded Decode(Format format, std::string_view compressed, Sink& sink, unsigned threads);

} // namespace varnoki::decompress
