'use strict';
// Loads the native engine and puts the package's exports together: the add-on's classes and
// enumerations, with lib/ adding what is clearer or faster in JavaScript (the result stream of
// `query`, the array crossing of `write`, the point classes over the add-on's point support)
// and the one error class, which the add-on is given so that its own errors are instances too.

const { ZephyxDbError } = require('./lib/errors');
const { loadAddon } = require('./lib/addon');

const { PointSupport, QueryHandle, useChunkHelpers, useErrorClass, ...engine } = loadAddon();
useErrorClass(ZephyxDbError);
// The JavaScript helpers of the native row writers, given once for this environment.
useChunkHelpers(require('./lib/rows'));
require('./lib/query-stream').installQuery(engine.ZephyxDbClient);
require('./lib/client').installClient(engine.ZephyxDbClient);
require('./lib/write').installWrite(engine.ZephyxDbClient);
require('./lib/point-arguments').init(PointSupport);
const { Point, PointValues } = require('./lib/point');

module.exports = {
  ZephyxDbClient: engine.ZephyxDbClient,
  Value: engine.Value,
  PointValues,
  Point,
  Serializer: engine.Serializer,
  PointFieldType: engine.PointFieldType,
  QueryType: engine.QueryType,
  TimeUnitV2: engine.TimeUnitV2,
  TimeUnitV3: engine.TimeUnitV3,
  ZephyxDbError,
};
