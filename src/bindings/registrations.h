// The classes and enumerations each binding file registers; bindings/module.cc calls these in
// the order of the module's exports, once per process.
#pragma once

namespace zx::js {

void register_client_class();         // ZephyxDbClient (bindings/client.cc)
void register_query_handle_class();   // QueryHandle, a query's stream handle (bindings/result_stream.cc)
void register_point_support_class();  // PointSupport, behind lib/point.js (bindings/point_support.cc)
void register_enums();                // Serializer, PointFieldType, QueryType, TimeUnitV2, TimeUnitV3

}  // namespace zx::js
