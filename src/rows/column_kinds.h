// The kinds of a batch's JavaScript columns: how the row builders of lib/rows.js read the pair
// (a, b) that the add-on puts in place for each column. This table is the one definition; the
// JavaScript builders are tested against it (test/js/row-builders.test.js reads it).
#pragma once

namespace zx::serializer {

namespace kind {
inline constexpr char kNull = 'N';         // null in every row
inline constexpr char kConstant = 'C';     // the constant b in every row ("<unsupported type>")
inline constexpr char kNumbers = 'I';      // a[i]: a typed array with no null slot
inline constexpr char kValues = 'A';       // a[i]: an array of ready values
inline constexpr char kPieceValues = 'P';  // a[i - b]: the values of the rows at hand, from row b on
inline constexpr char kNaNNull = 'f';      // a[i], NaN standing for null
inline constexpr char kValid = 'V';        // a[i] where b[i] is 1, else null
inline constexpr char kBooleans = 'B';     // a[i] is 0, 1 or 2 (null)
inline constexpr char kCodes = 'D';        // b[a[i]]: codes into a table of strings
inline constexpr char kTextSlices = 'S';   // b.slice(a[2i], a[2i + 1]), a[2i] = 2^32 - 1 for null
}  // namespace kind

struct ColumnKind {
  char letter;
  const char* reads;
};
inline constexpr ColumnKind kColumnKinds[] = {
    {kind::kNull, "null"},
    {kind::kConstant, "b"},
    {kind::kNumbers, "a[i]"},
    {kind::kValues, "a[i]"},
    {kind::kPieceValues, "a[i - b]"},
    {kind::kNaNNull, "a[i], NaN as null"},
    {kind::kValid, "b[i] === 1 ? a[i] : null"},
    {kind::kBooleans, "[false, true, null][a[i]]"},
    {kind::kCodes, "b[a[i]]"},
    {kind::kTextSlices, "b.slice(a[2i], a[2i + 1])"},
};

}  // namespace zx::serializer
