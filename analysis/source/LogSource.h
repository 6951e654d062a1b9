// SPDX-License-Identifier: MIT
// The one source of a log's bytes: chunks in order, whatever the input.
#pragma once

#include "Progress.h"
#include "source/StringList.h"

#include <memory>
#include <string>
#include <string_view>

namespace varnoki {

// The bytes of one log, in order, in chunks, whatever the input. A plain file
// is mapped (or read, where it cannot be) and is one chunk, where it lies. A
// compressed file is decoded either whole, into one chunk of private memory
// (for a list that keeps the log), or on a thread of its own, chunk by chunk
// (for a count that follows at once). A pipe is read on a thread of its own,
// chunk by chunk (TDecodeStream::Read).
class TLogSource {
public:
    enum class Decode { Whole, Streamed };

    // Opens `fileName`, throwing as TStringList::LoadFromFile does (with
    // Whole, a stream that does not decode throws here; Streamed, at the
    // end of the chunks). With `progress`, decoding whole reports the
    // compressed bytes read and stops (ECancelled) when asked to.
    TLogSource(const std::string& fileName, Decode decode, TProgress* progress = nullptr);
    // The chunks of `stream`; `name` names it in failures.
    TLogSource(std::unique_ptr<TDecodeStream> stream, std::string name);
    ~TLogSource();
    TLogSource(const TLogSource&) = delete;
    TLogSource& operator=(const TLogSource&) = delete;

    const std::string& Name() const noexcept { return name_; }

    // True while the log is one chunk in memory that nothing has taken yet:
    // a list can then view it where it lies (TStringList::LoadHead).
    bool Whole() const noexcept { return whole_ != nullptr; }

    // The next chunk, valid until the next call; empty at the end, where it
    // throws what stopped the decoder or reader (see TDecodeStream::Next).
    std::string_view Next();

    // Reads the source to its end, dropping what it gives, and throws as
    // Next does there.
    void Drain();

private:
    friend class TStringList;
    std::unique_ptr<TStringList::Bytes> whole_; // a log in one chunk, until it is taken
    std::unique_ptr<TStringList::Bytes> given_; // that chunk, once Next gave it
    std::unique_ptr<TDecodeStream> stream_;
    std::string name_;
};

} // namespace varnoki
