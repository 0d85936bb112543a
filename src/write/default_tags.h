// Default tags of a write, added to the lines of its body that do not carry them.
#pragma once

#include <string>
#include <string_view>

#include "client/http_client.h"
#include "options.h"

namespace zx {

// The default tags as they are inserted after a line's measurement: ",name=value" for each
// tag with a non-empty name, in the order given, names and values escaped as a point's tags are
// (comma, equals sign, blank and backslash after a backslash).
struct DefaultTags {
  struct Tag {
    std::string name;     // as given, for comparison with the tags of a line
    std::string escaped;  // ",name=value"
  };
  std::vector<Tag> tags;

  explicit DefaultTags(const StringMap& given);
  bool empty() const { return tags.empty(); }
};

// The body with each line given the default tags it lacks: a tag the line already carries
// keeps its value; the added ones come straight after the measurement, before the line's own
// tags (where Point.toLineProtocol puts them). Everything else is copied byte for byte. A line
// is what lies between line feeds, except that a line feed inside a quoted string field value
// belongs to its line. Empty lines, comments ("#...") and lines whose measurement and tag set
// cannot be read (no measurement, a tag without "=", no field set after them) are copied as
// they stand, for the server to judge.
HttpBody add_default_tags(std::string_view body, const DefaultTags& defaults);

}  // namespace zx
