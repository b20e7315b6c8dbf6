// The payload check on arbitrary bytes: `verify` and `list` run it on
// whatever exe they are given, so it has to answer, not crash, and what it
// reports has to agree with the records it showed on the way.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rules/record_name.h"
#include "rules/payload_format.h"
#include "tools/packer/payload_check.h"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::uint64_t shown = 0, shown_bytes = 0;
  packer::CheckResult const result =
      packer::check_payload(std::span<const std::uint8_t>(data, size), [&](const packer::ListedRecord &record) {
        // Only names the launcher would unpack get this far.
        require(!record.name.empty() && record.name.size() <= payload_format::max_name_units);
        require(record_name_is_safe(record.name.data(), record.name.size()));
        ++shown;
        shown_bytes += record.size;
      });
  if (result.problem.empty()) {
    require(result.records == shown);
    require(result.content_bytes == shown_bytes);
    require(result.decoded_bytes >= result.content_bytes);
  } else {
    // A problem stops the check at the record it is in, or before any.
    require(result.records <= shown && shown <= result.records + 1);
  }
  return 0;
}
