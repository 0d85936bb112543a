// Writes schemas and arrays in the Arrow integration-test JSON form (one column object per
// array: count, VALIDITY, OFFSET, SIZE, TYPE_ID, DATA, VIEWS, VARIADIC_DATA_BUFFERS, children).
#pragma once

#include <string>

#include "arrow/array.h"
#include "arrow/types.h"

namespace zx::arrow::tools {

void write_schema_json(std::string& out, const Schema& schema);
// `name` is written as the column's "name".
void write_column_json(std::string& out, const std::string& name, const ArrayData& array);

}  // namespace zx::arrow::tools
