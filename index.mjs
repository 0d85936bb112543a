import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const addon = require('./index.js');

export const {
  ZephyxDbClient,
  Point,
  PointValues,
  Value,
  Serializer,
  PointFieldType,
  QueryType,
  TimeUnitV2,
  TimeUnitV3,
  ZephyxDbError,
} = addon;
export default addon;
