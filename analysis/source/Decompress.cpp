// SPDX-License-Identifier: MIT
// The table of compressed formats, which Detect, FormatName and Decode read.
#include "source/Decompress.h"

#include "codec/Codec.h"

#include <algorithm>
#include <string>

namespace varnoki::decompress {

namespace {

// One row per format: its magic test, its name, its decoder (codec/<Name>.cpp).
struct FormatRow {
    Format format;
    const char* name;
    codec::MagicTest magic;
    codec::Decoder decode;
};

constexpr FormatRow kFormats[] = {
    {Format::Gzip, "gzip", codec::gzip::Magic, codec::gzip::Decode},
    {Format::Bzip2, "bzip2", codec::bzip2::Magic, codec::bzip2::Decode},
    {Format::Xz, "xz", codec::xz::Magic, codec::xz::Decode},
    {Format::Zstd, "zstd", codec::zstd::Magic, codec::zstd::Decode},
};

// The row of `format`; null for None (a plain file).
const FormatRow* RowOf(Format format) noexcept {
    for (const FormatRow& row : kFormats) {
        if (row.format == format) {
            return &row;
        }
    }
    return nullptr;
}

} // namespace

Format Detect(std::string_view head) noexcept {
    for (const FormatRow& row : kFormats) {
        if (row.magic(head)) {
            return row.format;
        }
    }
    return Format::None;
}

const char* FormatName(Format format) noexcept {
    const FormatRow* row = RowOf(format);
    return row != nullptr ? row->name : "plain";
}

Decoded Decode(Format format, std::string_view compressed, Sink& sink, unsigned threads) {
    const FormatRow* row = RowOf(format);
    if (row == nullptr) {
        return codec::Copy(compressed, sink);
    }
    if (compressed.empty()) {
        // Even an empty file compressed is a few bytes long.
        throw DecodeError(std::string("truncated ") + row->name + " stream");
    }
    return row->decode(compressed, sink, std::max(threads, 1u));
}

} // namespace varnoki::decompress
