#include "text/lower.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

namespace zorvane {

std::string lower_case(std::string_view text) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode err = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, err);
  if (U_FAILURE(err)) return std::string(text);
  return out;
}

}  // namespace zorvane
