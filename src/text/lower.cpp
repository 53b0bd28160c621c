/*
 * Lower-cases UTF-8 text with ICU and searches in the lower-cased form. Both functions write
 * through a byte sink into a string; the search also records the edits, which it needs to turn a
 * match position back into one in the source.
 */
#include "text/lower.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>

namespace zorvane {

std::string lower_case(std::string_view text) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode err = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, err);
  // On an ICU failure the caller gets the text back unchanged, not an empty or partial string.
  if (U_FAILURE(err)) return std::string(text);
  return out;
}

std::size_t find_lower_cased(std::string_view text, std::string_view needle) {
  std::string lowered;
  icu::StringByteSink<std::string> sink(&lowered, static_cast<int32_t>(text.size()));
  icu::Edits edits;
  UErrorCode err = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, &edits, err);
  if (U_FAILURE(err)) return std::string_view::npos;
  const std::size_t at = lowered.find(needle);
  if (at == std::string::npos) return std::string_view::npos;
  auto it = edits.getFineIterator();
  // For a three-byte Kelvin sign followed by "b" the lowered text is "kb": a match for "b" at 1
  // maps back to 3.
  std::size_t source =
      static_cast<std::size_t>(it.sourceIndexFromDestinationIndex(static_cast<int32_t>(at), err));
  if (U_FAILURE(err) || source > text.size()) return std::string_view::npos;
  // The start of the character that holds that byte.
  while (source > 0 && source < text.size() &&
         (static_cast<unsigned char>(text[source]) & 0xC0) == 0x80) {
    --source;
  }
  return source;
}

}  // namespace zorvane
