// SPDX-License-Identifier: MIT
#include "DisplayText.h"

QString DisplayText(std::string_view bytes) {
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QString IsolatedText(std::string_view bytes) {
    return QChar(0x2068) + DisplayText(bytes) + QChar(0x2069);
}
