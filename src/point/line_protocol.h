// One point as one line of line protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "options.h"
#include "point/point_values.h"

namespace zx {

// Wall-clock time since the Unix epoch, split as whole seconds and nanoseconds.
struct EpochTime {
  uint64_t seconds = 0;
  uint32_t nanos = 0;
};
EpochTime system_time_now();

// The line for `point`, or nothing when it has no measurement or no fields. Default tags whose
// names the point does not carry come before the point's own tags. `now` stands in for the
// clock for points without a timestamp.
std::optional<std::string> to_line_protocol(const PointRecord& point, std::optional<TimeUnitV2> precision,
                                            const std::optional<StringMap>& default_tags, EpochTime now);

}  // namespace zx
