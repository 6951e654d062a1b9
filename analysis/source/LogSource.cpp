// SPDX-License-Identifier: MIT
// TLogSource: a log's bytes as chunks, from a mapping, a read, a decoder or a pipe.
#include "source/LogSource.h"

#include "source/Bytes.h"
#include "source/Decompress.h"

#include <algorithm>
#include <utility>

namespace varnoki {

// Hands out a log through one of two holders: whole_, a single block in memory, or stream_, chunks
// from another thread. A constructor sets one of them, and Next gives whole_ once, then turns to
// the stream if there is one.
TLogSource::TLogSource(const std::string& fileName, Decode decode, TProgress* progress)
    : name_(fileName) {
    std::unique_ptr<TStringList::Bytes> raw = TStringList::OpenRaw(fileName);
    const decompress::Format format = decompress::Detect({raw->data, std::min<std::size_t>(raw->size, 8)});
    // Plain bytes come here even under Streamed, as Decoded returns them unchanged.
    if (format == decompress::Format::None || decode == Decode::Whole) {
        whole_ = TStringList::Decoded(std::move(raw), fileName, progress);
    } else {
        stream_ = TDecodeStream::Decode(std::move(raw), fileName);
    }
}

TLogSource::TLogSource(std::unique_ptr<TDecodeStream> stream, std::string name)
    : stream_(std::move(stream)), name_(std::move(name)) {}

TLogSource::~TLogSource() = default;

std::string_view TLogSource::Next() {
    if (whole_ != nullptr) {
        // given_ keeps the returned view's memory alive until the next call frees it.
        given_ = std::move(whole_);
        return {given_->data, given_->size};
    }
    given_.reset();
    return stream_ != nullptr ? stream_->Next() : std::string_view{};
}

void TLogSource::Drain() {
    while (!Next().empty()) {
    }
}

} // namespace varnoki
