// decode_text: bytes to text, and the name of the encoding that was used.
//
// Valid UTF-8 is taken as it is ("UTF-8", a byte-order mark stays as
// U+FEFF). Otherwise a byte-order mark decides (UTF-8, UTF-16LE, UTF-16BE),
// else uchardet guesses from a bounded sample (whole single-byte files take
// it seconds per 10 MB) taken where the non-ASCII bytes are — a long ASCII
// head or a log's ASCII lines do not use it up — its answer mapped to the
// Encoding Standard's canonical name. The bytes are decoded with an ICU
// converter opened by its exact ICU name — never by alias: "Big5" would open
// windows-950 and "GBK" lacks the four-byte sequences — every malformed
// sequence becoming U+FFFD; GBK and gb18030 read a lone 0x80 as "€" as the
// Encoding Standard does. When anything was replaced, "(部分乱码)" is
// appended to the name.
// Never fails; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "common/utf8.h"

namespace zorvane {

struct DecodedText {
  std::string text;  // valid UTF-8
  std::string encoding;
};

DecodedText decode_text(std::string_view bytes);

}  // namespace zorvane
